#include "src/base/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ruvonex::base {
namespace {

TEST(Crc32, ParallelEqualsOnePass) {
  EXPECT_EQ(crc32(std::vector<std::uint8_t>{'a', 'b', 'c'}), 0x352441C2u);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4} << 20,
                                 (std::size_t{4} << 20) + 1, (std::size_t{13} << 20) + 7}) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 12345;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    EXPECT_EQ(crc32_parallel(bytes), crc32(bytes)) << size;
  }
}

}  // namespace
}  // namespace ruvonex::base
