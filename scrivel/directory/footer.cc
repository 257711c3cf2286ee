/*
 * Seals a file with a trailer and takes that trailer apart again. On the way out, FooterProxy
 * keeps a running CRC-32 of what its inner writer accepted, then turns it into a Footer whose
 * JSON, length and magic number close the file. On the way in, extract_footer works backwards from
 * the end: the last eight bytes locate the JSON, and what lies before it is the body. The version
 * check is a separate call, is_compatible, made after extraction.
 */
#include "scrivel/directory/footer.h"

#include "scrivel/common/json_reader.h"
#include "scrivel/common/panic.h"
#include "scrivel/directory/directory_error.h"
#include "src/base/crc32.h"
#include "src/base/endian.h"

namespace scrivel::directory {
namespace {

using common::IoError;
using common::IoErrorKind;

[[noreturn]] void invalid(const std::string& message) {
  throw IoError(IoErrorKind::InvalidData, message);
}

// {"version": ..., "crc": ...} in any order with other members skipped, or
// [version, crc].
Footer parse_footer_json(std::string_view text) {
  // The positions here are the indices passed to require below: 0 is the version, 1 the CRC.
  static constexpr std::string_view MEMBERS[] = {"version", "crc"};
  try {
    const common::JsonNode node = common::parse_json(text);
    const common::JsonRecord record(node, "struct Footer", MEMBERS);
    return Footer{common::Version::read(record.require(0)), common::read_u32(record.require(1))};
  } catch (const common::JsonReadError& e) {
    throw e.to_io_error();
  }
}

}  // namespace

std::string Footer::to_json() const {
  return "{\"version\":" + version.to_json() + ",\"crc\":" + std::to_string(crc) + "}";
}

void Footer::append_footer(common::Write& sink) const {
  const std::string json = to_json();
  sink.write_all(common::Bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  std::uint8_t tail[8];
  ruvonex::base::store_le<std::uint32_t>(tail, static_cast<std::uint32_t>(json.size()));
  ruvonex::base::store_le<std::uint32_t>(tail + 4, FOOTER_MAGIC_NUMBER);
  sink.write_all(tail);
}

std::pair<Footer, common::FileSlice> Footer::extract_footer(const common::FileSlice& file) {
  const std::uint64_t n = file.len();
  // Files of 0 to 3 bytes get their own message; 4 to 7 bytes give the general end-of-file error
  // below.
  if (n < 4) {
    throw IoError(
        IoErrorKind::UnexpectedEof,
        "File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(n) + ").");
  }
  if (n < 8) throw common::unexpected_eof();
  const common::SharedBytes tail = file.read_bytes_slice({n - 8, n});
  const auto json_len = ruvonex::base::load_le<std::uint32_t>(tail.data());
  const auto magic = ruvonex::base::load_le<std::uint32_t>(tail.data() + 4);
  // Checked before the length, since without the magic number those four bytes need not be a
  // length at all.
  if (magic != FOOTER_MAGIC_NUMBER) {
    invalid(
        "Footer magic byte mismatch. File corrupted or index was created using old an scrivel "
        "version which is not "
        "supported anymore. Please use scrivel 0.15 or above to recreate the index.");
  }
  // Bounds the read below: 50000 passes on to the size check, 50001 stops here.
  if (json_len > FOOTER_MAX_LEN) {
    invalid(
        "Footer seems invalid as it suggests a footer len of " + std::to_string(json_len) +
        ". File is corrupted, or the index was created with a different & old version of scrivel.");
  }
  // JSON plus the 8 tail bytes. With a 77-byte JSON this is 85, so in an 89-byte file the JSON is
  // bytes 4 to 81 and the body bytes 0 to 4.
  const std::uint64_t footer_len = std::uint64_t{json_len} + 8;
  if (n < footer_len) {
    throw IoError(IoErrorKind::UnexpectedEof,
                  "File corrupted. The file is smaller than it's footer bytes (len=" +
                      std::to_string(footer_len) + ").");
  }
  const common::SharedBytes json = file.read_bytes_slice({n - footer_len, n - 8});
  const Footer footer = parse_footer_json(std::string_view(
      reinterpret_cast<const char*>(json.data()), static_cast<std::size_t>(json.len())));
  return {footer, file.slice_to(n - footer_len)};
}

void Footer::is_compatible() const {
  if (version.index_format_version < 4 || version.index_format_version > 7) {
    throw Incompatibility::index_mismatch(common::version(), version);
  }
}

std::size_t FooterProxy::write(common::Bytes bytes) {
  if (!writer_) common::panic("write to a terminated footer proxy");
  const std::size_t n = writer_->write(bytes);
  // Hashing follows the write because n is known only then; a write that throws leaves the CRC
  // unchanged.
  crc_ = ruvonex::base::crc32_extend(crc_, bytes.first(n));
  return n;
}

void FooterProxy::flush() {
  if (!writer_) common::panic("flush of a terminated footer proxy");
  writer_->flush();
}

void FooterProxy::terminate_ref(common::AntiCallToken token) {
  if (!writer_) common::panic("terminate of a terminated footer proxy");
  // Emptying writer_ first makes later calls panic, even if appending the footer throws. The
  // footer goes straight to the inner writer, so its own bytes stay out of the CRC.
  const std::unique_ptr<common::TerminatingWrite> writer = std::move(writer_);
  Footer::current(crc_).append_footer(*writer);
  writer->terminate_ref(token);
}

}  // namespace scrivel::directory
