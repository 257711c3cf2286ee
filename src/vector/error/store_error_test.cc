/*
 * Checks that a StoreError made from a message wraps nothing, while one made from another
 * exception keeps that exception, shows its text through what() and hands it back only when asked
 * for the matching type.
 */
#include "src/vector/error/store_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace ruvonex::vector::error::store_error_test {
namespace {

// The extra field shows that wrapping kept the whole object and did not slice it to
// std::runtime_error.
class LowerError : public std::runtime_error {
 public:
  LowerError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
  int code;
};

TEST(StoreError, CarriesItsMessage) {
  StoreError error("Slot 7 not found");
  EXPECT_STREQ(error.what(), "Slot 7 not found");
  EXPECT_EQ(error.wrapped(), nullptr);
  EXPECT_EQ(error.wrapped_as<LowerError>(), nullptr);
}

TEST(StoreError, WrapsALowerErrorAndShowsItsTextUnchanged) {
  StoreError error{LowerError("Invalid search parameters: k=0, ef=10", 3)};
  EXPECT_STREQ(error.what(), "Invalid search parameters: k=0, ef=10");
  ASSERT_NE(error.wrapped_as<LowerError>(), nullptr);
  EXPECT_EQ(error.wrapped_as<LowerError>()->code, 3);
  EXPECT_EQ(error.wrapped_as<std::system_error>(), nullptr);

  StoreError copy = error;  // the copy shares the wrapped error
  EXPECT_EQ(copy.wrapped(), error.wrapped());
}

TEST(StoreError, WrapsAnIoError) {
  std::system_error io(std::make_error_code(std::errc::no_space_on_device), "write");
  StoreError error(io);
  // The system's part of the text varies by platform, so the expected string comes from the
  // original exception.
  EXPECT_EQ(std::string(error.what()), std::string(io.what()));
  ASSERT_NE(error.wrapped_as<std::system_error>(), nullptr);
  EXPECT_EQ(error.wrapped_as<std::system_error>()->code(), std::errc::no_space_on_device);
}

}  // namespace
}  // namespace ruvonex::vector::error::store_error_test
