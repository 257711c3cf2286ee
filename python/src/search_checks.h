// Argument checks shared by the text, hybrid and sparse searches. They run
// before any lock is taken; each failure is a ValueError.
#pragma once

#include <cstddef>
#include <string>

namespace ruvonex::python {

// "k must be greater than 0" for a k of 0.
void check_k(std::size_t k);
// "alpha must be between 0.0 and 1.0, got {}" for an alpha outside [0, 1]
// or NaN.
void check_alpha(float alpha);
// The shortest decimal text, without exponent, that reads back as the same
// 32-bit float: "0.5", "-0.1", "10000000000"; "NaN", "inf" and "-inf".
std::string shortest_float_text(float value);

}  // namespace ruvonex::python
