// Test support for the columnar tests: their byte and row vectors, and
// tables of damaged inputs with the I/O error each must raise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::columnar {

using common::IoError;
using common::IoErrorKind;
using common::SharedBytes;
using Buf = std::vector<std::uint8_t>;
using Rows = std::vector<std::uint32_t>;

struct OpenErrorCase {
  Buf bytes;
  IoErrorKind kind;
  std::string message;  // empty: any message
};

// Expects `open(c.bytes)` to throw the IoError the case names.
template <typename Open>
void expect_open_error(const OpenErrorCase& c, Open&& open) {
  try {
    open(c.bytes);
    ADD_FAILURE() << "accepted " << c.bytes.size() << " bytes, expected " << c.message;
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), c.kind) << e.message();
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace scrivel::columnar
