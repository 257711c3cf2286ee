// Typed values inside JSON object fields, as the query parser searches them.
#pragma once

#include <optional>
#include <string_view>

#include "scrivel/schema/term.h"

namespace scrivel::query::query_parser {

// Reads `text` as, in this order, an RFC 3339 date-time (truncated to whole
// seconds when `truncate_date_for_search`), a number (signed 64-bit, then
// unsigned 64-bit, then float; the number is stored under the kind
// common::normalize_* gives it, as the indexer does) or the bool "true" /
// "false", and gives a copy of `path_term` with the typed value appended.
// Nothing when no reading succeeds. `path_term` must be a JSON term ending
// with its path's 0x00 byte; anything else is the caller's error (panic
// "expecting a Term with a json type and json path", or "JSON value bytes
// should be empty").
std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(const schema::Term& path_term,
                                                                          std::string_view text,
                                                                          bool truncate_date_for_search);

}  // namespace scrivel::query::query_parser
