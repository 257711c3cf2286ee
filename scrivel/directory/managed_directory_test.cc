/*
 * Exercises the managed directory over memory and over a real folder, looking at the wrapped
 * directory directly to see what was stored. Clones of a RamDirectory share their files, so a test
 * writes through the managed layer and reads the raw bytes from its own handle, or plants a
 * crafted file beneath the layer. CountingDirectory sits between the two to count list writes and
 * folder syncs. The final tests cover garbage collection, including lists that point outside the
 * index folder.
 */
#include "scrivel/directory/managed_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "scrivel/directory/footer.h"
#include "scrivel/directory/mmap_directory.h"
#include "scrivel/directory/ram_directory.h"
#include "src/base/endian.h"
#include "src/base/base_testing.h"
#include "scrivel/directory/directory_testing.h"

namespace scrivel::directory::managed_directory_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using error::ScrivelError;

using testing::bytes_of;
std::string text_of(const ByteVec& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Counts folder syncs and atomic writes of a memory directory; its folder
// syncs do nothing else.
class CountingDirectory final : public testing::ForwardingDirectory {
 public:
  // The counters are shared pointers so that the test can read them after the directory has been
  // moved into the wrapper, and so that clones add to the same counts.
  CountingDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<int> syncs,
                    std::shared_ptr<int> atomic_writes = std::make_shared<int>(0))
      : ForwardingDirectory(std::move(inner)), syncs_(std::move(syncs)), atomic_writes_(std::move(atomic_writes)) {}
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<CountingDirectory>(inner().box_clone(), syncs_, atomic_writes_);
  }
  void atomic_write(const std::string& p, common::Bytes d) override {
    ++*atomic_writes_;
    ForwardingDirectory::atomic_write(p, d);
  }
  // Counts without forwarding, which is enough here because the tests look only at the number of
  // syncs.
  void sync_directory() const override { ++*syncs_; }

 private:
  std::shared_ptr<int> syncs_;
  std::shared_ptr<int> atomic_writes_;
};

TEST(ManagedDirectory, RegistersManagedNamesOnce) {
  auto ram = std::make_shared<RamDirectory>(RamDirectory::create());
  auto syncs = std::make_shared<int>(0);
  // The wrapper gets a clone while the test keeps ram, through which it can see the list as
  // stored, past the managed layer.
  auto dir = ManagedDirectory::wrap(std::make_unique<CountingDirectory>(ram->box_clone(), syncs));
  EXPECT_FALSE(ram->exists(MANAGED_FILEPATH));  // wrapping writes nothing

  dir.open_write("a.idx")->terminate();
  EXPECT_EQ(text_of(ram->atomic_read(MANAGED_FILEPATH)), "[\"a.idx\"]\n");
  EXPECT_EQ(*syncs, 1);  // the first name created ".managed.json"
  dir.atomic_write("meta.json", bytes_of("{}"));
  EXPECT_EQ(*syncs, 1);
  const std::string two = text_of(ram->atomic_read(MANAGED_FILEPATH));
  // The set is unordered, so either order of the two names is right.
  EXPECT_TRUE(two == "[\"a.idx\",\"meta.json\"]\n" || two == "[\"meta.json\",\"a.idx\"]\n") << two;
  // Names beginning with '.' and names already present change nothing.
  dir.acquire_lock(INDEX_WRITER_LOCK());
  // Fixes the order of the names, so that the last comparison can be exact. The name starts with a
  // dot, so writing it registers nothing.
  dir.atomic_write(MANAGED_FILEPATH, bytes_of("[\"a.idx\",\"meta.json\"]\n"));
  dir.atomic_write("meta.json", bytes_of("{}"));
  // The name is already registered, so the list is not rewritten; the failure comes from the
  // existing file.
  EXPECT_THROW(dir.open_write("a.idx"), OpenWriteError);
  EXPECT_EQ(text_of(ram->atomic_read(MANAGED_FILEPATH)), "[\"a.idx\",\"meta.json\"]\n");
}

TEST(ManagedDirectory, RegistersAGroupOfNamesWithOneWrite) {
  auto ram = std::make_shared<RamDirectory>(RamDirectory::create());
  auto syncs = std::make_shared<int>(0);
  auto writes = std::make_shared<int>(0);
  auto dir = ManagedDirectory::wrap(std::make_unique<CountingDirectory>(ram->box_clone(), syncs, writes));

  // One new list for two names: the dot name is passed over and the repeated one adds nothing.
  dir.register_files_as_managed({"a.idx", "b.pos", ".lock", "a.idx"});
  EXPECT_EQ(*writes, 1);
  EXPECT_EQ(*syncs, 1);  // the set was empty: ".managed.json" is new
  const std::string two = text_of(ram->atomic_read(MANAGED_FILEPATH));
  EXPECT_TRUE(two == "[\"a.idx\",\"b.pos\"]\n" || two == "[\"b.pos\",\"a.idx\"]\n") << two;
  // Files created afterwards under those names add nothing.
  dir.open_write("a.idx")->terminate();
  dir.open_write("b.pos")->terminate();
  dir.register_files_as_managed({"a.idx", ".lock"});
  // open_write touches atomic_write only through registration, so a count still at 1 shows that no
  // name was added again.
  EXPECT_EQ(*writes, 1);

  // One name that is not bare refuses the whole group.
  EXPECT_THROW(dir.register_files_as_managed({"c.idx", "sub/d.idx"}), common::IoError);
  EXPECT_EQ(*writes, 1);
  dir.register_files_as_managed({"c.idx"});
  // The count rises because c.idx was still absent, which shows that the refused group left
  // nothing behind. The set was not empty, so there is no second sync.
  EXPECT_EQ(*writes, 2);
  EXPECT_EQ(*syncs, 1);
  const std::string three = text_of(ram->atomic_read(MANAGED_FILEPATH));
  EXPECT_NE(three.find("\"c.idx\""), std::string::npos) << three;
  EXPECT_EQ(three.find("d.idx"), std::string::npos) << three;
}

TEST(ManagedDirectory, AddsAndStripsTheFooter) {
  auto ram = std::make_shared<RamDirectory>(RamDirectory::create());
  auto dir = ManagedDirectory::wrap(ram->box_clone());
  auto writer = dir.open_write("seg.store");
  writer->write_all(bytes_of("body"));
  writer->terminate();
  const auto body = dir.open_read("seg.store").read_bytes();
  EXPECT_EQ(text_of(ByteVec(body.data(), body.data() + body.len())), "body");
  EXPECT_EQ(dir.get_file_handle("seg.store")->len(), 4u);
  // Read through ram, where the footer has not been stripped.
  const ByteVec raw = ram->atomic_read("seg.store");
  // 4 body bytes, 77 for the JSON with a CRC of 0, 9 more digits and the 8-byte tail: 98 in all.
  EXPECT_EQ(raw.size(), 4u + 77 + 9 + 8);  // the CRC has 10 digits, 9 more than 0
  EXPECT_EQ(Footer::extract_footer(common::FileSlice::from_vec(raw)).first.crc, 3685223346u);

  const struct {
    std::string name;
    std::string file;
    OpenReadError::Kind kind;
  } cases[] = {
      {"short", "abc", OpenReadError::Kind::IoError},
      {"format3", R"({"version":[0,19,2,3],"crc":0})", OpenReadError::Kind::IncompatibleIndex},
      {"format8", R"({"version":[0,27,0,8],"crc":0})", OpenReadError::Kind::IncompatibleIndex},
  };
  for (const auto& c : cases) {
    ByteVec file = bytes_of(c.file);
    // The two format cases get a correct length and magic number, so their version is the one
    // thing wrong with them. "short" stays at 3 bytes and fails before the magic number is looked
    // at.
    if (c.name != "short") {
      ruvonex::base::append_le<std::uint32_t>(&file, static_cast<std::uint32_t>(file.size()));
      ruvonex::base::append_le<std::uint32_t>(&file, FOOTER_MAGIC_NUMBER);
    }
    // Written beneath the managed layer, so the crafted bytes arrive unchanged and unregistered.
    ram->atomic_write(c.name, file);
    try {
      dir.open_read(c.name);
      ADD_FAILURE() << c.name;
    } catch (const OpenReadError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      if (c.kind == OpenReadError::Kind::IoError) {
        EXPECT_EQ(e.debug(),
                  "IoError { io_error: Custom { kind: UnexpectedEof, error: \"File corrupted. The "
                  "file is smaller "
                  "than 4 bytes (len=3).\" }, filepath: \"short\" }");
      }
    }
  }
}

TEST(ManagedDirectory, CraftedManagedListsAreCorrupt) {
  // The first three cases are wrong as JSON lists: an object, text after the array, and a number
  // for a name. The rest are well-formed lists with a name that is not bare.
  const struct {
    std::string content;
    std::string comment_start;
  } cases[] = {
      {"{}", "Managed file cannot be deserialized: "},
      {"[\"a\"] x", "Managed file cannot be deserialized: "},
      {"[1]", "Managed file cannot be deserialized: "},
      {"[\"/etc/passwd\"]",
       "Managed file cannot be deserialized: invalid file name: \"/etc/passwd\""},
      {"[\"../x\"]", "Managed file cannot be deserialized: invalid file name"},
      {"[\"\"]", "Managed file cannot be deserialized: invalid file name"},
      {"[\"..\"]", "Managed file cannot be deserialized: invalid file name"},
      {"[\"a\\u0000b\"]", "Managed file cannot be deserialized: invalid file name"},
  };
  for (const auto& c : cases) {
    auto ram = RamDirectory::create();
    // Planted before wrapping, since wrap is where the list is read and judged.
    ram.atomic_write(MANAGED_FILEPATH, bytes_of(c.content));
    try {
      ManagedDirectory::wrap(ram.box_clone());
      ADD_FAILURE() << c.content;
    } catch (const ScrivelError& e) {
      ASSERT_EQ(e.kind(), error::ErrorKind::DataCorruption) << c.content;
      const std::string& comment = e.corruption()->comment;
      EXPECT_EQ(comment.substr(0, c.comment_start.size()), c.comment_start) << comment;
      EXPECT_EQ(comment.substr(comment.size() - 2), ". ");
      EXPECT_EQ(*e.corruption()->filepath, MANAGED_FILEPATH);
    }
  }
  auto ram = RamDirectory::create();
  // Spaces between the tokens and a repeated name are accepted.
  ram.atomic_write(MANAGED_FILEPATH, bytes_of(" [ \"a\" , \"a\" ]\n"));
  EXPECT_NO_THROW(ManagedDirectory::wrap(ram.box_clone()));
  // A damaged byte inside a name is replaced, not fatal.
  ram.atomic_write(MANAGED_FILEPATH, bytes_of("[\"a\xff.idx\",\"b.idx\"]"));
  auto dir = ManagedDirectory::wrap(ram.box_clone());
  const auto result = dir.garbage_collect([] { return std::unordered_set<std::string>{"b.idx"}; });
  // 0xFF starts no UTF-8 sequence, so it is read as EF BF BD. No file has that name, yet it is
  // reported as deleted, because a missing file counts as such.
  EXPECT_EQ(result.deleted_files, (std::vector<std::string>{"a\xEF\xBF\xBD.idx"}));
}

TEST(ManagedDirectory, GarbageCollectionDeletesOnlyDeadManagedFiles) {
  ruvonex::base::testing::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "index");
  auto dir =
      ManagedDirectory::wrap(MmapDirectory::open((tmp.path() / "index").string()).box_clone());
  for (const char* name : {"live.idx", "dead.idx", "gone.idx"}) dir.open_write(name)->terminate();
  // Deletes the file but not its name, leaving a stale entry for the collection to deal with.
  dir.delete_file("gone.idx");
  const auto before = dir.atomic_read(MANAGED_FILEPATH);

  // With all three names living nothing is dead, not even the missing file, so the list must stay
  // byte for byte as it was.
  auto result = dir.garbage_collect([] {
    return std::unordered_set<std::string>{"live.idx", "dead.idx", "gone.idx"};
  });
  EXPECT_TRUE(result.deleted_files.empty());
  EXPECT_EQ(dir.atomic_read(MANAGED_FILEPATH), before);

  result = dir.garbage_collect([] { return std::unordered_set<std::string>{"live.idx"}; });
  // The deleted names follow the order of an unordered set, so they are sorted before the
  // comparison.
  std::sort(result.deleted_files.begin(), result.deleted_files.end());
  EXPECT_EQ(result.deleted_files, (std::vector<std::string>{"dead.idx", "gone.idx"}));
  EXPECT_TRUE(result.failed_to_delete_files.empty());
  EXPECT_TRUE(dir.exists("live.idx"));
  EXPECT_FALSE(dir.exists("dead.idx"));
  // A failed or skipped removal would show here, as the saved list must hold the living file
  // alone.
  EXPECT_EQ(text_of(dir.atomic_read(MANAGED_FILEPATH)), "[\"live.idx\"]\n");
}

TEST(ManagedDirectory, GarbageCollectionNeverLeavesTheIndexFolder) {
  // A crafted list naming a file beside the index is refused at open, so
  // the collection never gets to run on it.
  ruvonex::base::testing::TempDir tmp;
  // The index gets a folder of its own inside the temporary one, so that the victim lies beside it
  // and ../victim reaches it.
  std::filesystem::create_directory(tmp.path() / "index");
  { std::ofstream(tmp.path() / "victim") << "precious"; }
  auto inner = MmapDirectory::open((tmp.path() / "index").string());
  // Tries a name that climbs out with .. and one that tmp.file builds; neither is a bare name.
  for (const std::string& name : {std::string("../victim"), tmp.file("victim")}) {
    // Goes through the inner directory, because a list must already be in place when wrap reads
    // it.
    inner.atomic_write(MANAGED_FILEPATH, bytes_of("[\"" + name + "\"]"));
    EXPECT_THROW(ManagedDirectory::wrap(inner.box_clone()), ScrivelError);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "victim"));
}

}  // namespace
}  // namespace scrivel::directory::managed_directory_test
