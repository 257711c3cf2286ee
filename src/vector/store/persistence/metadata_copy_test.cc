// The first flush after an open copies the metadata texts of the main file
// for the records that still hold them, and must write the very file that
// encoding every record's metadata again would: these tests reopen a
// database whose records come from the main file, a records snapshot and
// the log, with deleted and compacted slots among them, and compare.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ruvo/file.h"
#include "src/ruvo/header.h"
#include "src/ruvo/manifest.h"
#include "src/ruvo/ruvo_testing.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence::metadata_copy_test {
namespace {

using ruvo::file::RuvoFile;
using ruvo::testing::TempDir;
using types::JsonValue;

std::vector<float> vec_for(int n, int version) {
  return {static_cast<float>(n), static_cast<float>(version), 1.0f, static_cast<float>(n % 7)};
}

std::string id_for(int n) { return "id" + std::to_string(n); }

// Metadata of every shape the files hold: empty, nested, escaped and
// non-ASCII strings, doubles of all spellings, large integers.
JsonValue metadata_for(int n, int version) {
  const std::string v = std::to_string(version);
  const std::string k = std::to_string(n);
  switch (n % 5) {
    case 0:
      return JsonValue::empty_object();
    case 1:
      return JsonValue::parse("{\"n\":" + k + ",\"v\":" + v + "}");
    case 2:
      return JsonValue::parse("{\"z\":[1,2.5,null,true,\"a\\\"b\\\\c\\n\\u0001\"],"
                              "\"caf\xc3\xa9\":\"\xe2\x82\xac" +
                              k + "\",\"big\":-9223372036854775808,\"v\":" + v + "}");
    case 3:
      return JsonValue::parse("{\"f\":" + k + ".125e-7,\"g\":1e21,\"h\":0.1,\"v\":" + v + "}");
    default:
      return JsonValue::parse("{\"o\":{\"y\":{\"x\":[" + k + "]}},\"text\":\"no. " + k + " v" + v +
                              "\"}");
  }
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The records a database should hold: id number to the versions of its
// vector and its metadata.
using Model = std::map<int, std::pair<int, int>>;

void put(VectorStore& store, Model& model, int n, int version) {
  store.set(id_for(n), vec_for(n, version), metadata_for(n, version));
  model[n] = {version, version};
}

// New metadata for the record in place, in the slot it has.
void update_metadata(VectorStore& store, Model& model, int n, int version) {
  store.update(id_for(n), std::nullopt, metadata_for(n, version));
  model[n].second = version;
}

void remove(VectorStore& store, Model& model, std::vector<int> numbers) {
  std::vector<std::string> ids;
  for (int n : numbers) {
    ids.push_back(id_for(n));
    model.erase(n);
  }
  store.delete_batch(ids);
}

void expect_holds(VectorStore& store, const Model& model) {
  EXPECT_EQ(store.len(), model.size());
  for (const auto& [n, versions] : model) {
    SCOPED_TRACE(id_for(n));
    const auto record = store.get(id_for(n));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->first, vec_for(n, versions.first));
    EXPECT_EQ(record->second, metadata_for(n, versions.second));
  }
}

// Writes the database in folder/db as a process killed after its last
// logged write leaves it: the main file of a flush that followed a
// compaction, a records snapshot of a log-size checkpoint, and a log of
// writes after that; each of those steps replaces and deletes records.
// Returns what it should hold.
Model write_killed_database(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "db").string();
  const std::filesystem::path copy = folder.string() + ".running";
  Model model;
  VectorStoreOptions options;
  options.dimensions = 4;
  auto store = open_with_options(path, options);
  for (int n = 0; n < 120; ++n) put(*store, model, n, 0);
  store->flush();
  // The flush after the compaction writes renumbered slots.
  remove(*store, model, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 40, 41});
  EXPECT_GT(store->compact(), 0u);
  store->flush();
  for (int n = 20; n < 26; ++n) put(*store, model, n, 1);
  for (int n = 120; n < 130; ++n) put(*store, model, n, 0);
  remove(*store, model, {30, 31});
  for (int n = 32; n < 36; ++n) update_metadata(*store, model, n, 1);
  // Into the records snapshot, not the main file.
  store->checkpoint_wal_locked();
  for (int n = 50; n < 56; ++n) put(*store, model, n, 2);
  for (int n = 130; n < 135; ++n) put(*store, model, n, 0);
  remove(*store, model, {60, 61, 121});
  put(*store, model, 21, 3);
  for (int n = 62; n < 66; ++n) update_metadata(*store, model, n, 2);
  update_metadata(*store, model, 33, 2);
  // What is on disk now is what a kill would leave (dropping the store
  // writes nothing, and nothing reads its files again).
  std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive);
  store.reset();
  std::filesystem::remove_all(folder);
  std::filesystem::rename(copy, folder);
  EXPECT_TRUE(std::filesystem::exists(path + ".records"));
  return model;
}

// Opens the database in folder, writes a little and closes it; returns
// how many metadata texts its flush copied from the opened main file.
std::uint64_t reopen_write_and_close(const std::filesystem::path& folder, Model& model) {
  const std::uint64_t copied_before = RuvoFile::opened_metadata_copies();
  auto store = open((folder / "db").string());
  expect_holds(*store, model);
  put(*store, model, 70, 4);
  put(*store, model, 200, 0);
  update_metadata(*store, model, 57, 4);
  remove(*store, model, {80});
  EXPECT_TRUE(store->flush_if_changed());
  store.reset();
  return RuvoFile::opened_metadata_copies() - copied_before;
}

TEST(MetadataCopy, FirstFlushAfterAnOpenWritesTheFileEncodingWould) {
  TempDir dir;
  Model model = write_killed_database(dir / "copied");
  std::filesystem::copy(dir / "copied", dir / "encoded", std::filesystem::copy_options::recursive);

  Model copied_model = model;
  const std::uint64_t copied = reopen_write_and_close(dir / "copied", copied_model);
  RuvoFile::set_opened_metadata_reuse(false);
  Model encoded_model = model;
  const std::uint64_t copied_without = reopen_write_and_close(dir / "encoded", encoded_model);
  RuvoFile::set_opened_metadata_reuse(true);

  // Most records are those the main file holds and their texts were
  // copied; the others (and the empty objects, as the main file had them
  // too) were not all.
  EXPECT_GT(copied, 40u);
  EXPECT_LT(copied, model.size());
  EXPECT_EQ(copied_without, 0u);
  const std::string main_file = file_bytes((dir / "copied" / "db.ruvo").string());
  EXPECT_FALSE(main_file.empty());
  EXPECT_TRUE(main_file == file_bytes((dir / "encoded" / "db.ruvo").string()));

  auto store = open((dir / "copied" / "db").string());
  expect_holds(*store, copied_model);
}

// A process killed after the flush that copied the texts: the main file it
// wrote, with the log of the writes after it, holds every record.
TEST(MetadataCopy, RecordsSurviveAKillAfterTheFlushThatCopied) {
  TempDir dir;
  const std::filesystem::path folder = dir / "db_folder";
  Model model = write_killed_database(folder);
  const std::string path = (folder / "db").string();
  const std::uint64_t copied_before = RuvoFile::opened_metadata_copies();
  {
    auto store = open(path);
    put(*store, model, 90, 5);
    update_metadata(*store, model, 96, 5);
    store->flush();
    EXPECT_GT(RuvoFile::opened_metadata_copies(), copied_before);
    put(*store, model, 91, 5);
    remove(*store, model, {92});
    std::filesystem::copy(folder, dir / "killed", std::filesystem::copy_options::recursive);
  }
  auto store = open((dir / "killed" / "db").string());
  expect_holds(*store, model);
  // And the next session's flush, copying what this open found, again.
  put(*store, model, 93, 6);
  const std::uint64_t copied_next = RuvoFile::opened_metadata_copies();
  EXPECT_TRUE(store->flush_if_changed());
  EXPECT_GT(RuvoFile::opened_metadata_copies(), copied_next);
  store.reset();
  store = open((dir / "killed" / "db").string());
  expect_holds(*store, model);
}

// Rewrites the metadata texts of the main file at path with edit, the rest
// of the file as it was.
void edit_metadata_texts(const std::string& path,
                         void (*edit)(std::uint32_t slot, std::string& text)) {
  namespace header = ruvo::header;
  std::vector<std::uint8_t> bytes = ruvo::testing::read_bytes(path);
  ASSERT_GT(bytes.size(), header::FOOTER_SIZE);
  const auto footer = header::RuvoFooter::from_bytes(
      std::span<const std::uint8_t>(bytes).subspan(bytes.size() - header::FOOTER_SIZE));
  const std::uint64_t at = footer.manifest_offset;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | bytes[at + static_cast<std::uint64_t>(i)];
  ruvo::manifest::RuvoManifest m = ruvo::manifest::RuvoManifest::decode(
      std::span<const std::uint8_t>(bytes).subspan(at + header::MANIFEST_HEADER_SIZE, length));
  for (auto& [slot, text] : m.metadata) edit(slot, text);
  const std::vector<std::uint8_t> encoded = m.encode();
  bytes.resize(at);
  for (std::uint8_t b : header::ManifestHeader::create(encoded).to_bytes()) bytes.push_back(b);
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  const std::uint64_t total = at + header::MANIFEST_HEADER_SIZE + encoded.size();
  for (std::uint8_t b : header::RuvoFooter::create(at, total).to_bytes()) bytes.push_back(b);
  ruvo::testing::write_bytes(path, bytes);
}

// Another spelling of the same value, as another writer might have left it.
void respell(std::uint32_t slot, std::string& text) {
  switch (slot % 4) {
    case 0:
      text = " " + text;
      break;
    case 1:
      text = JsonValue::parse(text).dump(1);
      break;
    case 2:
      // An escaped key, a number with a trailing zero.
      if (const auto at = text.find("\"n\":"); at != std::string::npos) {
        text.replace(at, 4, "\"\\u006e\":");
      }
      if (const auto at = text.find("\"h\":0.1"); at != std::string::npos) {
        text.replace(at, 7, "\"h\":0.10");
      }
      break;
    default:
      break;
  }
}

// Texts that are not the JSON a rewrite writes are not copied: the rewrite
// writes them as it writes every other.
TEST(MetadataCopy, TextsSpelledOtherwiseAreEncodedAgain) {
  TempDir dir;
  const std::filesystem::path folder = dir / "copied";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "db").string();
  Model model;
  {
    VectorStoreOptions options;
    options.dimensions = 4;
    auto store = open_with_options(path, options);
    for (int n = 0; n < 60; ++n) put(*store, model, n, 0);
    store->flush();
  }
  edit_metadata_texts(path + ".ruvo", respell);
  std::filesystem::copy(folder, dir / "encoded", std::filesystem::copy_options::recursive);

  Model copied_model = model;
  const std::uint64_t copied = reopen_write_and_close(folder, copied_model);
  RuvoFile::set_opened_metadata_reuse(false);
  Model encoded_model = model;
  reopen_write_and_close(dir / "encoded", encoded_model);
  RuvoFile::set_opened_metadata_reuse(true);

  EXPECT_GT(copied, 0u);
  const std::string main_file = file_bytes(path + ".ruvo");
  EXPECT_TRUE(main_file == file_bytes((dir / "encoded" / "db.ruvo").string()));
  auto store = open(path);
  expect_holds(*store, copied_model);
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence::metadata_copy_test
