#include "python/src/database.h"

#include <gtest/gtest.h>

#include "src/base/reader_relay_testing.h"

namespace ruvonex::python::database_lock_test {
namespace {

// Threads that search back to back keep the database lock shared without
// a gap; a change, a flush or close() that asks for it exclusive meanwhile
// must not wait for them to stop.
TEST(DatabaseLock, AChangeGetsInBetweenReadersBackToBack) {
  constexpr int ROUNDS = 20'000;
  DatabaseLock inner;
  const int takes = base::testing::takes_before_writer(inner.lock, 3, ROUNDS);
  EXPECT_GE(takes, 1);
  EXPECT_LT(takes, ROUNDS / 2);
}

}  // namespace
}  // namespace ruvonex::python::database_lock_test
