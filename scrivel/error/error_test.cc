/*
 * Checks the texts, payloads and conversions of ScrivelError. A table with at least one row for
 * each ErrorKind pins both what() and debug() letter by letter, so a changed word in error.cc
 * shows up here. The other tests follow source() and the payload shared between copies, wrap real
 * AggregationError values, turn JSON reader failures into I/O errors, and catch the error as
 * std::exception. FakeCause supplies display, debug and source values that can be told apart.
 */
#include "scrivel/error/error.h"

#include <gtest/gtest.h>

#include "scrivel/error/aggregation_error.h"

namespace scrivel::error {
namespace {

// Stand-in for a higher layer's error (a lock or directory error).
struct FakeCause : ErrorCause {
  // Kept apart so a test can see which of the two texts a variant uses: with busy and LockBusy, a
  // lock failure must show LockBusy.
  std::string shown, debugged;
  std::shared_ptr<const ErrorCause> inner;
  FakeCause(std::string s, std::string d, std::shared_ptr<const ErrorCause> i = nullptr)
      : shown(std::move(s)), debugged(std::move(d)), inner(std::move(i)) {}
  std::string display() const override { return shown; }
  std::string debug() const override { return debugged; }
  std::shared_ptr<const ErrorCause> source() const override { return inner; }
};

// Each call makes a new object, so two causes with equal texts still differ when their pointers
// are compared.
std::shared_ptr<const ErrorCause> cause(std::string s, std::string d) {
  return std::make_shared<FakeCause>(std::move(s), std::move(d));
}

TEST(ScrivelError, DisplayAndDebugTexts) {
  using common::IoError;
  using common::IoErrorKind;
  // The invalid_argument row expects a real line break in the display text and an escaped one in
  // the debug text. The incompatible_index row expects the cause's debug text in both columns, so
  // its display text, shown, must not appear.
  const struct {
    ScrivelError error;
    ErrorKind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {ScrivelError::data_corruption(DataCorruption::comment_only("x")), ErrorKind::DataCorruption,
       "Data corrupted: 'Data corruption: x.'", "DataCorruption(Data corruption: x.)"},
      {ScrivelError::data_corruption(DataCorruption("seg/a.idx", "x")), ErrorKind::DataCorruption,
       "Data corrupted: 'Data corruption (in file `\"seg/a.idx\"`): x.'",
       "DataCorruption(Data corruption (in file `\"seg/a.idx\"`): x.)"},
      {ScrivelError::system_error("boom"), ErrorKind::SystemError, "System error.'boom'", "SystemError(\"boom\")"},
      {ScrivelError::lock_failure(cause("busy", "LockBusy"), std::nullopt), ErrorKind::LockFailure,
       "Failed to acquire Lockfile: LockBusy. None", "LockFailure(LockBusy, None)"},
      {ScrivelError::lock_failure(cause("busy", "LockBusy"), "held \"elsewhere\""), ErrorKind::LockFailure,
       "Failed to acquire Lockfile: LockBusy. Some(\"held \\\"elsewhere\\\"\")",
       "LockFailure(LockBusy, Some(\"held \\\"elsewhere\\\"\"))"},
      {ScrivelError::index_already_exists(), ErrorKind::IndexAlreadyExists, "Index already exists",
       "IndexAlreadyExists"},
      {ScrivelError::poisoned(), ErrorKind::Poisoned, "A thread holding the locked panicked and poisoned the lock",
       "Poisoned"},
      {ScrivelError::io_error(IoError(IoErrorKind::InvalidData, "bad")), ErrorKind::IoError,
       "An IO error occurred: 'bad'", "IoError(Custom { kind: InvalidData, error: \"bad\" })"},
      {ScrivelError::field_not_found("title"), ErrorKind::FieldNotFound, "The field does not exist: 'title'",
       "FieldNotFound(\"title\")"},
      {ScrivelError::invalid_argument("a\nb"), ErrorKind::InvalidArgument, "An invalid argument was passed: 'a\nb'",
       "InvalidArgument(\"a\\nb\")"},
      {ScrivelError::error_in_thread("t"), ErrorKind::ErrorInThread, "An error occurred in a thread: 't'",
       "ErrorInThread(\"t\")"},
      {ScrivelError::index_builder_missing_argument("schema"), ErrorKind::IndexBuilderMissingArgument,
       "Missing required index builder argument when open/create index: 'schema'",
       "IndexBuilderMissingArgument(\"schema\")"},
      {ScrivelError::schema_error("s"), ErrorKind::SchemaError, "Schema error: 's'", "SchemaError(\"s\")"},
      {ScrivelError::internal_error("i"), ErrorKind::InternalError, "Internal error: 'i'", "InternalError(\"i\")"},
      {ScrivelError::open_read_error(cause("gone", "FileDoesNotExist(\"a\")")), ErrorKind::OpenReadError,
       "Failed to open file for read: 'FileDoesNotExist(\"a\")'", "OpenReadError(FileDoesNotExist(\"a\"))"},
      {ScrivelError::open_write_error(cause("there", "FileAlreadyExists(\"a\")")), ErrorKind::OpenWriteError,
       "Failed to open file for write: 'FileAlreadyExists(\"a\")'", "OpenWriteError(FileAlreadyExists(\"a\"))"},
      {ScrivelError::open_directory_error(cause("no", "DoesNotExist(\"d\")")), ErrorKind::OpenDirectoryError,
       "Failed to open the directory: 'DoesNotExist(\"d\")'", "OpenDirectoryError(DoesNotExist(\"d\"))"},
      {ScrivelError::incompatible_index(cause("shown", "Library version: x")), ErrorKind::IncompatibleIndex,
       "Library version: x", "IncompatibleIndex(Library version: x)"},
      {ScrivelError::aggregation_error(cause("InvalidRequest: \"r\"", "InvalidRequest(\"r\")")),
       ErrorKind::AggregationError, "InvalidRequest: \"r\"", "AggregationError(InvalidRequest(\"r\"))"},
      {ScrivelError::deserialize_error(cause("Type Mismatch", "TypeMismatch")), ErrorKind::DeserializeError,
       "Deserialize error: Type Mismatch", "DeserializeError(TypeMismatch)"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ScrivelError, SourceAndSharedPayloads) {
  const auto read_cause = cause("r", "R");
  // Shared pointers compare by address, so this asks for the same object, not an equal one.
  EXPECT_EQ(ScrivelError::open_read_error(read_cause).source(), read_cause);
  // The wrapper skips the aggregation error and reports what lies under it: nothing here, parse in
  // the check below.
  EXPECT_EQ(ScrivelError::aggregation_error(cause("a", "A")).source(), nullptr);
  const auto parse = cause("p", "UnitMissing");
  EXPECT_EQ(ScrivelError::aggregation_error(std::make_shared<FakeCause>("a", "A", parse)).source(), parse);
  // A lock failure holds its cause, but source() leaves it out.
  EXPECT_EQ(ScrivelError::lock_failure(cause("l", "L"), std::nullopt).source(), nullptr);

  // ENOENT must map to NotFound, and its number on Linux, 2, must turn up in the display text.
  const auto io = ScrivelError::io_error(common::IoError::from_errno(ENOENT));
  EXPECT_EQ(io.source(), nullptr);
  const ScrivelError copy = io;
  EXPECT_EQ(copy.io().get(), io.io().get());
  EXPECT_EQ(copy.io()->kind(), common::IoErrorKind::NotFound);
  EXPECT_NE(std::string(io.what()).find("(os error 2)"), std::string::npos);

  const auto typed = ScrivelError::open_read_error(read_cause);
  EXPECT_NE(typed.cause_as<FakeCause>(), nullptr);
  // With no cause held, the cast starts from a null pointer and yields null instead of failing.
  EXPECT_EQ(ScrivelError::system_error("x").cause_as<FakeCause>(), nullptr);
}

// The wrapper adds no prefix for this kind, so what() must equal the AggregationError's display
// text exactly.
TEST(ScrivelError, AggregationErrorTexts) {
  using common::ByteCount;
  const auto parse = cause("p", "UnitMissing");
  // The memory row fixes the unit at 1000 bytes: 1500 bytes reads 1.50 KB, where a unit of 1024
  // would give 1.46.
  const std::pair<AggregationError, const char*> cases[] = {
      {AggregationError::internal_error("x"), "InternalError: \"x\""},
      {AggregationError::invalid_request("bad \"field\""), "InvalidRequest: \"bad \\\"field\\\"\""},
      {AggregationError::date_histogram_parse_error(parse), "Date histogram parse error: UnitMissing"},
      {AggregationError::memory_exceeded(ByteCount(1000), ByteCount(1500)),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.00 KB, Current: 1.50 KB"},
      {AggregationError::bucket_limit_exceeded(65000, 65001),
       "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: 65001"},
  };
  for (const auto& [agg, text] : cases) {
    // Copied into a shared object because the factory takes shared ownership, while the table
    // keeps its own const values.
    const auto error = ScrivelError::aggregation_error(std::make_shared<AggregationError>(agg));
    EXPECT_STREQ(error.what(), text);
  }
  EXPECT_EQ(ScrivelError::aggregation_error(std::make_shared<AggregationError>(
                                                AggregationError::date_histogram_parse_error(parse)))
                .source(),
            parse);
}

TEST(ScrivelError, JsonFailuresBecomeIoErrors) {
  // The first text stops where a value must follow, so the input runs out; the second has a 1
  // where the colon belongs, so the data is malformed.
  const std::pair<const char*, common::IoErrorKind> cases[] = {
      {"{\"a\": ", common::IoErrorKind::UnexpectedEof},
      {"{\"a\" 1}", common::IoErrorKind::InvalidData},
  };
  for (const auto& [text, kind] : cases) {
    try {
      common::parse_json(text);
      // Reached only when nothing was thrown; without it, a text that parses would pass the test
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const common::JsonReadError& e) {
      const auto error = ScrivelError::json_error(e);
      EXPECT_EQ(error.kind(), ErrorKind::IoError);
      EXPECT_EQ(error.io()->kind(), kind) << text;
      // Looks for the reader's text inside the longer one, since what() puts its own words and
      // quotes around it.
      EXPECT_NE(std::string(error.what()).find(e.what()), std::string::npos);
    }
  }
  try {
    // The text is valid JSON, so the failure comes from reading the number 1 as a string: a wrong
    // type also counts as InvalidData.
    const auto wrong = common::read_string(common::parse_json("[1]").elements().at(0));
    ADD_FAILURE() << wrong;
  } catch (const common::JsonReadError& e) {
    EXPECT_EQ(ScrivelError::json_error(e).io()->kind(), common::IoErrorKind::InvalidData);
  }
}

TEST(ScrivelError, IsThrownAndCaughtAsException) {
  try {
    // Caught below by reference to the base, so the object is not sliced and the virtual what()
    // gives the engine's text.
    throw ScrivelError::schema_error("bad");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Schema error: 'bad'");
  }
}

}  // namespace
}  // namespace scrivel::error
