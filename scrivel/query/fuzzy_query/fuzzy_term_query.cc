/*
 * Turns a fuzzy term into an automaton weight. The distance, the type code and the text are
 * checked in that order, and the first failure throws InvalidArgument. The automaton is then built
 * over everything after the type code, and a JSON term also hands its path to the weight to keep
 * the search on that path.
 */
#include "scrivel/query/fuzzy_query/fuzzy_term_query.h"

#include <string_view>

#include "scrivel/error/error.h"
#include "scrivel/query/fuzzy_query/levenshtein_builder.h"
#include "src/base/bytes.h"
#include "src/base/utf8.h"

namespace scrivel::query::fuzzy_query {
namespace {

constexpr std::uint8_t DISTANCE_LIMIT = 3;  // distances below it can be searched

[[noreturn]] void invalid(std::string text) { throw error::ScrivelError::invalid_argument(std::move(text)); }

// Terms the system builds always carry a known type code; anything else is
// a caller's mistake, reported rather than trusted.
[[noreturn]] void invalid_type_code() { invalid("The term has an invalid type code"); }

}  // namespace

std::string FuzzyTermQuery::debug_text() const {
  return "FuzzyTermQuery { term: " + term_.debug() + ", distance: " + std::to_string(distance_) +
         ", transposition_cost_one: " + (transposition_cost_one_ ? "true" : "false") +
         ", prefix: " + (prefix_ ? "true" : "false") + " }";
}

WeightPtr FuzzyTermQuery::weight(const EnableScoring&) const { return specialized_weight(); }

std::unique_ptr<AutomatonWeight<DfaWrapper>> FuzzyTermQuery::specialized_weight() const {
  if (distance_ >= DISTANCE_LIMIT) {
    invalid("Levenshtein distance of " + std::to_string(distance_) + " is not allowed. Choose a value less than " +
            std::to_string(DISTANCE_LIMIT));
  }
  // Only distances 0, 1 and 2 get this far.
  const LevenshteinAutomatonBuilder& builder = automaton_builder(distance_, transposition_cost_one_);
  const std::string_view bytes = term_.serialized_value_bytes();
  // Must come before front(), which is undefined on an empty view.
  if (bytes.empty()) invalid_type_code();
  const std::optional<schema::Type> type = schema::Type::from_code(static_cast<std::uint8_t>(bytes.front()));
  if (!type) invalid_type_code();
  const std::string_view text = bytes.substr(1);
  std::size_t json_path_len = 0;  // bytes of the JSON path with its end byte; 0 for no path
  switch (*type) {
    case schema::Type::Str:
      if (!ruvonex::base::is_valid_utf8(text)) invalid("The fuzzy term query requires a string term.");
      break;
    case schema::Type::Json: {
      // A JSON text is path, zero byte, type code, value. For a, 0, s, f, o, o the zero is at 1,
      // the type code at 2, and json_path_len becomes 2. With no zero byte the length stays 0 and
      // no path limits the search.
      if (const std::size_t end = text.find('\0'); end != std::string_view::npos) {
        if (end + 1 >= text.size()) invalid_type_code();
        const std::optional<schema::Type> leaf = schema::Type::from_code(static_cast<std::uint8_t>(text[end + 1]));
        if (!leaf) invalid_type_code();
        if (*leaf != schema::Type::Str) {
          invalid("The fuzzy term query requires a string path type for a json term. Found " +
                  std::string(leaf->name()));
        }
        json_path_len = end + 1;
      }
      // Comes after the leaf type check, so a numeric value is reported by its type and not as
      // broken UTF-8.
      if (!ruvonex::base::is_valid_utf8(text)) invalid("Failed to convert json term value bytes to utf8 string.");
      break;
    }
    default:
      invalid("The fuzzy term query requires a string term.");
  }
  // The automaton covers the path and type code too, so edits there use up distance as well.
  auto automaton = std::make_shared<const DfaWrapper>(builder.build_dfa(text, prefix_));
  if (json_path_len == 0) return std::make_unique<AutomatonWeight<DfaWrapper>>(term_.field(), std::move(automaton));
  return std::make_unique<AutomatonWeight<DfaWrapper>>(term_.field(), std::move(automaton),
                                                       ruvonex::base::bytes_of(text.substr(0, json_path_len)));
}

}  // namespace scrivel::query::fuzzy_query
