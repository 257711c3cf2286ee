/*
 * Gives each record option its debug spelling and its schema JSON spelling, through one switch per
 * spelling.
 */
#include "scrivel/schema/index_record_option.h"

namespace scrivel::schema {

std::string_view IndexRecordOption::debug_name() const {
  switch (value_) {
    case Basic: return "Basic";
    case WithFreqs: return "WithFreqs";
    case WithFreqsAndPositions: return "WithFreqsAndPositions";
  }
  // Reached only by a value outside the enumerators, which is then named like the weakest option.
  return "Basic";
}

std::string_view IndexRecordOption::json_name() const {
  switch (value_) {
    case Basic: return "basic";
    case WithFreqs: return "freq";
    case WithFreqsAndPositions: return "position";
  }
  return "basic";
}

}  // namespace scrivel::schema
