// The error every compact decoder throws on input it cannot trust.
#pragma once

#include <stdexcept>

namespace ruvonex::types::compact {

// Thrown by Reader on truncated input, an overlong or oversized varint, an
// option tag or bool byte other than 0 or 1, an enum index out of range, or
// a string that is not UTF-8. what() is a one-line description of the fault.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The descriptions the decoders use; callers quote them in their own messages.
inline constexpr const char* END_OF_BUFFER = "Hit the end of buffer, expected more data";
inline constexpr const char* INVALID_UTF8 = "Tried to parse invalid utf-8";
inline constexpr const char* BAD_OPTION_TAG = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr const char* BAD_VARINT = "Found a varint that didn't terminate or exceeds its type";
inline constexpr const char* BAD_BOOL = "Found a bool that wasn't 0 or 1";

}  // namespace ruvonex::types::compact
