/*
 * Checks the footer from both sides: what FooterProxy writes, byte for byte, and what
 * extract_footer accepts or refuses. ChunkSink stands at the bottom of the write path and keeps
 * the bytes in a vector owned by the test, which is then read back as a file. For the read path,
 * footered builds files by hand around a chosen JSON and magic number, and extract_error turns a
 * refusal into one comparable string. The last test covers the version range on Footer values
 * alone, without a file.
 */
#include "scrivel/directory/footer.h"

#include <gtest/gtest.h>

#include "scrivel/directory/directory_error.h"
#include "scrivel/directory/ram_directory.h"
#include "src/base/crc32.h"
#include "src/base/endian.h"
#include "scrivel/directory/directory_testing.h"

namespace scrivel::directory::footer_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Collects what reaches it; accepts at most `chunk` bytes per write.
class ChunkSink final : public common::TerminatingWrite {
 public:
  ChunkSink(ByteVec* out, std::size_t chunk, bool* terminated = nullptr)
      : out_(out), chunk_(chunk), terminated_(terminated) {}
  std::size_t write(common::Bytes bytes) override {
    // A small chunk forces short writes, so a caller that ignores the returned count would lose
    // bytes.
    const std::size_t n = std::min(bytes.size(), chunk_);
    out_->insert(out_->end(), bytes.begin(), bytes.begin() + n);
    return n;
  }
  void flush() override {}
  void terminate_ref(common::AntiCallToken) override {
    if (terminated_ != nullptr) *terminated_ = true;
  }

 private:
  // Not owned. The proxy destroys this sink when it terminates, so the bytes and the flag have to
  // live in the test.
  ByteVec* out_;
  std::size_t chunk_;
  bool* terminated_;  // set by terminate, when given
};

using testing::bytes_of;

// A file of `body`, then `json`, its length and the magic number.
ByteVec footered(const ByteVec& body, std::string_view json,
                 std::uint32_t magic = FOOTER_MAGIC_NUMBER) {
  // The JSON is not checked, so a test can pair a correct length and magic number with broken
  // text.
  ByteVec file = body;
  file.insert(file.end(), json.begin(), json.end());
  ruvonex::base::append_le<std::uint32_t>(&file, static_cast<std::uint32_t>(json.size()));
  ruvonex::base::append_le<std::uint32_t>(&file, magic);
  return file;
}

std::string extract_error(const ByteVec& file) {
  try {
    Footer::extract_footer(common::FileSlice::from_vec(file));
  } catch (const common::IoError& e) {
    return std::string(common::io_error_kind_name(e.kind())) + ": " + e.message();
  }
  // Matches none of the expected errors, so a damaged file that gets accepted fails its case.
  return "(no error)";
}

TEST(Footer, EmptyBodyIsThe85ByteFile) {
  ByteVec file;
  auto proxy = std::make_unique<FooterProxy>(std::make_unique<ChunkSink>(&file, SIZE_MAX));
  proxy->terminate();
  const std::string json =
      R"({"version":{"major":0,"minor":26,"patch":0,"index_format_version":7},"crc":0})";
  ASSERT_EQ(json.size(), 77u);
  ByteVec expected = bytes_of(json);
  // The tail in little-endian order: 0x4D is 77, the JSON length, and 0x0539 is 1337, the magic
  // number. 77 + 8 gives the 85 bytes.
  expected.insert(expected.end(), {0x4D, 0x00, 0x00, 0x00, 0x39, 0x05, 0x00, 0x00});
  EXPECT_EQ(file, expected);

  const auto [footer, body] = Footer::extract_footer(common::FileSlice::from_vec(file));
  EXPECT_EQ(body.len(), 0u);
  EXPECT_EQ(footer.version, (common::Version{0, 26, 0, 7}));
  EXPECT_EQ(footer.crc, 0u);
}

TEST(Footer, CrcCoversExactlyTheAcceptedBodyBytes) {
  const ByteVec body = bytes_of("the body of a segment file, long enough to be cut in pieces");
  // The first 20 bytes take twenty writes with chunk 1, three with chunk 7 (7, 7 and 6) and one
  // with SIZE_MAX. The CRC must come out the same each time.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    ByteVec file;
    bool terminated = false;
    FooterProxy proxy(std::make_unique<ChunkSink>(&file, chunk, &terminated));
    // Half through write (partial acceptance), half through write_all.
    std::size_t written = 0;
    while (written < 20) written += proxy.write(common::Bytes(body).subspan(written, 20 - written));
    proxy.write_all(common::Bytes(body).subspan(20));
    proxy.terminate();
    EXPECT_TRUE(terminated);
    const auto [footer, read_body] = Footer::extract_footer(common::FileSlice::from_vec(file));
    // Compares the CRC built up piece by piece with one taken over the whole body at once.
    EXPECT_EQ(footer.crc, ruvonex::base::crc32(body)) << chunk;
    const auto read = read_body.read_bytes();
    EXPECT_EQ(ByteVec(read.data(), read.data() + read.len()), body);
  }
}

TEST(Footer, DamagedFilesAreRefusedWithTheirMessage) {
  const std::string good =
      R"({"version":{"major":0,"minor":26,"patch":0,"index_format_version":7},"crc":0})";
  // These two files are a bare tail with no JSON before it. A length of 50000 passes the cap and
  // fails on the file size, as 50000 + 8 exceeds 8; 50001 already fails on the cap.
  ByteVec len_50000(8);
  ruvonex::base::store_le<std::uint32_t>(len_50000.data(), 50'000);
  ruvonex::base::store_le<std::uint32_t>(len_50000.data() + 4, FOOTER_MAGIC_NUMBER);
  ByteVec len_50001 = len_50000;
  ruvonex::base::store_le<std::uint32_t>(len_50001.data(), 50'001);
  ByteVec truncated = footered({}, good);
  // Leaves 84 bytes whose tail still says 77, so the footer needs 85 and the file is one byte
  // short.
  truncated.erase(truncated.begin(), truncated.begin() + 1);

  // Each error is a prefix of the expected text. Where it ends after the kind, as in "InvalidData:
  // ", the wording of the JSON reader is left open.
  const struct {
    const char* name;
    ByteVec file;
    std::string error;
  } cases[] = {
      {"empty", {}, "UnexpectedEof: File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"3 bytes",
       {1, 2, 3},
       "UnexpectedEof: File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"7 bytes", {1, 2, 3, 4, 5, 6, 7}, "UnexpectedEof: failed to fill whole buffer"},
      {"bad magic", footered({}, good, 1338),
       "InvalidData: Footer magic byte mismatch. File corrupted or index was created using old an "
       "scrivel version "
       "which is not supported anymore. Please use scrivel 0.15 or above to recreate the index."},
      {"length 50000 beyond the file", len_50000,
       "UnexpectedEof: File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {"length 50001", len_50001,
       "InvalidData: Footer seems invalid as it suggests a footer len of 50001. File is corrupted, "
       "or the index was "
       "created with a different & old version of scrivel."},
      {"one byte short", truncated,
       "UnexpectedEof: File corrupted. The file is smaller than it's footer bytes (len=85)."},
      {"not json", footered({}, "hello"), "InvalidData: "},
      {"json ends early", footered({}, R"({"version":{"major":0)"), "UnexpectedEof: "},
      {"crc missing", footered({}, R"({"version":[0,26,0,7]})"),
       "InvalidData: missing field `crc`"},
      {"crc twice", footered({}, R"({"crc":1,"version":[0,26,0,7],"crc":2})"),
       "InvalidData: duplicate field `crc`"},
      {"crc too large", footered({}, R"({"version":[0,26,0,7],"crc":4294967296})"),
       "InvalidData: invalid value: integer `4294967296`, expected u32"},
      {"trailing text", footered({}, good + "x"), "InvalidData: "},
  };
  for (const auto& c : cases) {
    const std::string error = extract_error(c.file);
    // Cutting the actual text to the expected length makes this a prefix comparison; the full text
    // is printed on failure.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
  }
}

TEST(Footer, AcceptedForms) {
  const ByteVec body = {9, 8, 7};
  // Members in another order, an unknown member to skip, and the array form with spaces around it.
  // All three carry the same version and CRC, so one set of checks serves them.
  const char* forms[] = {
      R"({"crc":5,"version":{"index_format_version":7,"patch":0,"minor":26,"major":0}})",
      R"({"version":{"major":0,"minor":26,"patch":0,"index_format_version":7},"crc":5,"extra":[1]})",
      R"( [ [0,26,0,7], 5 ] )",
  };
  for (const char* json : forms) {
    const auto [footer, read_body] =
        Footer::extract_footer(common::FileSlice::from_vec(footered(body, json)));
    EXPECT_EQ(footer.crc, 5u) << json;
    EXPECT_EQ(footer.version, (common::Version{0, 26, 0, 7})) << json;
    // The split follows the stored JSON length, so the three body bytes survive whatever the size
    // of the JSON.
    EXPECT_EQ(read_body.len(), 3u) << json;
  }
}

TEST(Footer, OnlyIndexFormatsFourToSevenAreCompatible) {
  // Runs past both ends of the accepted range: 0 to 3 lie below it, 8 and 9 above.
  for (std::uint32_t format = 0; format <= 9; ++format) {
    // Version 0.19.2 matters only for the message, which suggests 0.19.x; acceptance depends on
    // the format number alone.
    const Footer footer{common::Version{0, 19, 2, format}, 0};
    if (format >= 4 && format <= 7) {
      EXPECT_NO_THROW(footer.is_compatible()) << format;
      continue;
    }
    try {
      footer.is_compatible();
      // Reached only when an unsupported format was accepted without throwing.
      ADD_FAILURE() << format;
    } catch (const Incompatibility& e) {
      EXPECT_EQ(e.kind(), Incompatibility::Kind::IndexMismatch);
      // The 7 is the index format of the running engine, not its release number.
      EXPECT_EQ(e.debug(), "Library version: 7, index version: " + std::to_string(format) +
                               ". Change scrivel to a version compatible with index format " +
                               std::to_string(format) + " (e.g. 0.19.x) and rebuild your project.");
    }
  }
}

}  // namespace
}  // namespace scrivel::directory::footer_test
