#include "src/vector/store/persistence/wal_replay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/ruvo/file.h"
#include "src/ruvo/ruvo_testing.h"

namespace ruvonex::vector::store::persistence::wal_replay_test {
namespace {

using ruvo::testing::TempDir;
using types::JsonValue;

// The replay hands the text index every logged text and deletion in log
// order, after the records they belong to; an insert without text removes
// the id's document, as the write it logs did.
TEST(WalReplay, CollectsTextOperationsInLogOrder) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::vector<float> v = {1.0f, 2.0f};
  {
    auto file = ruvo::file::RuvoFile::create(path, 2);
    file->log_insert("a", v, "{}", "first words");
    file->log_insert("b", v, R"({"k":1})", std::nullopt);
    file->log_insert("c", v, "{}", "");
    file->log_delete("b");
    file->log_insert("a", v, "{}", "second words");
    file->log_delete("a");
    file->log_insert("a", v, "{}", std::nullopt);
    file->sync();
  }
  auto file = ruvo::file::RuvoFile::open(path);
  RecordStore records;
  const WalReplay replay = replay_wal_into_records(records, *file, 0, false);

  const std::vector<TextOperation> expected = {
      {"a", "first words"}, {"b", std::nullopt}, {"c", ""}, {"b", std::nullopt},
      {"a", "second words"}, {"a", std::nullopt}, {"a", std::nullopt},
  };
  EXPECT_EQ(replay.text_operations, expected);
  EXPECT_TRUE(records.get_slot("a").has_value());
  EXPECT_FALSE(records.get_slot("b").has_value());
  EXPECT_TRUE(records.get_slot("c").has_value());
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence::wal_replay_test
