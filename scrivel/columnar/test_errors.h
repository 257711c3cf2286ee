// Test helper: tables of damaged inputs and the I/O error each must raise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scrivel/common/io_error.h"

namespace scrivel::columnar {

struct OpenErrorCase {
  std::vector<std::uint8_t> bytes;
  common::IoErrorKind kind;
  std::string message;  // empty: any message
};

// Expects `open(c.bytes)` to throw the IoError the case names.
template <typename Open>
void expect_open_error(const OpenErrorCase& c, Open&& open) {
  try {
    open(c.bytes);
    ADD_FAILURE() << "accepted " << c.bytes.size() << " bytes, expected " << c.message;
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.kind(), c.kind) << e.message();
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace scrivel::columnar
