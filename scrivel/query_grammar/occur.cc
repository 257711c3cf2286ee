/*
 * Maps each named Occur to fixed text; a value outside the enumerators reaches the last return and
 * gives "Should".
 */
#include "scrivel/query_grammar/occur.h"

namespace scrivel::query_grammar {

std::string_view occur_name(Occur occur) {
  switch (occur) {
    case Occur::Should:
      return "Should";
    case Occur::Must:
      return "Must";
    case Occur::MustNot:
      return "MustNot";
  }
  return "Should";
}

}  // namespace scrivel::query_grammar
