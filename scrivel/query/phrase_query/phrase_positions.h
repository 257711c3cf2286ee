// Joins of two ascending position lists, the inner loop of phrase matching.
// `left` holds the candidate phrase positions gathered so far, `right` the
// positions of the next term, both already shifted so that an exact phrase
// shows every term at one position.
#pragma once

#include <cstdint>
#include <vector>

namespace scrivel::query::phrase_query {

using Positions = std::vector<std::uint32_t>;
// Slop already spent by each candidate of `left`, parallel to it. Kept in
// 32 bits so that any slop a caller may give is carried exactly.
using Slops = std::vector<std::uint32_t>;

// Keeps in `left` the positions also in `right`; returns how many remain.
std::size_t intersection(Positions& left, const Positions& right);
std::uint32_t intersection_count(const Positions& left, const Positions& right);
bool intersection_exists(const Positions& left, const Positions& right);

// Some pair lies within `slop` of each other.
bool intersection_exists_with_slop(const Positions& left, const Positions& right, std::uint32_t slop);
// Pairs within `slop`, each left candidate paired with the closest left
// position at or before its right partner. In update mode `left` is
// replaced by the matched right positions (its length becomes the count).
std::uint32_t intersection_count_with_slop(Positions& left, const Positions& right, std::uint32_t slop,
                                           bool update_left);

// The slop-carrying join of a phrase of three terms or more: a candidate's
// spent slop plus its distance to the next term must stay within `slop`.
// In update mode the surviving positions and their spent slops replace
// `left` and `left_slops` (the buffers are swapped in, not copied). The
// buffers are empty on entry and on return.
std::uint32_t intersection_count_with_carrying_slop(Positions& left, Slops& left_slops, const Positions& right,
                                                    std::uint32_t slop, bool update_left, Positions& positions_buffer,
                                                    Slops& slops_buffer);

}  // namespace scrivel::query::phrase_query
