// Typed values inside JSON object fields, as the query parser searches them.
#pragma once

#include <optional>
#include <string_view>

#include "scrivel/schema/term.h"

namespace scrivel::query::query_parser {

// Reads `text` as, in this order, an RFC 3339 date-time (truncated to whole
// seconds when `truncate_date_for_search`), a number (signed 64-bit, then
// unsigned 64-bit, then float; a float without fraction becomes a signed
// integer when its magnitude is at most 2^63, else an unsigned one below
// 2^64, and stays a float otherwise) or the bool "true" / "false", and gives
// a copy of `path_term` (a JSON path term holding no value yet) with the
// typed value appended. Nothing when no reading succeeds.
std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(const schema::Term& path_term,
                                                                          std::string_view text,
                                                                          bool truncate_date_for_search);

}  // namespace scrivel::query::query_parser
