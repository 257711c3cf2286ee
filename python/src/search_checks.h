// Argument checks shared by the text, hybrid and sparse searches. They run
// before any lock is taken; each failure is a ValueError.
#pragma once

#include <cstddef>
#include <string>

namespace ruvonex::python {

// "k must be greater than 0" for a k of 0.
void check_k(std::size_t k);
// A count of results or a search width (k, ef) as the store is asked for
// it: no database holds more than 2^32 − 1 records, so a larger count is
// served as that one, and no count reaches an allocation or a product of
// its own size.
std::size_t served_count(std::size_t n);
// "alpha must be between 0.0 and 1.0, got {}" for an alpha outside [0, 1]
// or NaN.
void check_alpha(float alpha);
// The shortest decimal text, without exponent, that reads back as the same
// 32-bit float: "0.5", "-0.1", "10000000000"; "NaN", "inf" and "-inf".
std::string shortest_float_text(float value);

}  // namespace ruvonex::python
