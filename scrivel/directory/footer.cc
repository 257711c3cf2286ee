#include "scrivel/directory/footer.h"

#include <nlohmann/json.hpp>
#include <set>

#include "scrivel/common/json_error.h"
#include "scrivel/common/panic.h"
#include "scrivel/directory/directory_error.h"
#include "src/base/crc32.h"
#include "src/base/endian.h"

namespace scrivel::directory {
namespace {

using common::IoError;
using common::IoErrorKind;

[[noreturn]] void invalid(const std::string& message) { throw IoError(IoErrorKind::InvalidData, message); }

std::uint32_t crc_value(const nlohmann::json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) return v.get<std::uint32_t>();
  invalid("invalid value for `crc`, expected u32");
}

Footer parse_footer_json(std::string_view text) {
  std::string duplicate;
  std::set<std::string> seen;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto key = parsed.get<std::string>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, watch);
  } catch (const nlohmann::json::exception& e) {
    throw common::io_error_from_json(e);
  }
  if (value.is_array()) {
    if (value.size() != 2) invalid("invalid length " + std::to_string(value.size()) + ", expected struct Footer with 2 elements");
    return Footer{common::Version::from_json(value[0].dump()), crc_value(value[1])};
  }
  if (!value.is_object()) invalid(std::string("invalid type: ") + value.type_name() + ", expected struct Footer");
  if (duplicate == "version" || duplicate == "crc") invalid("duplicate field `" + duplicate + "`");
  const auto version = value.find("version");
  if (version == value.end()) invalid("missing field `version`");
  const auto crc = value.find("crc");
  if (crc == value.end()) invalid("missing field `crc`");
  return Footer{common::Version::from_json(version->dump()), crc_value(*crc)};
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
  if (n < 4) {
    throw IoError(IoErrorKind::UnexpectedEof,
                  "File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(n) + ").");
  }
  if (n < 8) throw common::unexpected_eof();
  const common::SharedBytes tail = file.read_bytes_slice({n - 8, n});
  const auto json_len = ruvonex::base::load_le<std::uint32_t>(tail.data());
  const auto magic = ruvonex::base::load_le<std::uint32_t>(tail.data() + 4);
  if (magic != FOOTER_MAGIC_NUMBER) {
    invalid(
        "Footer magic byte mismatch. File corrupted or index was created using old an scrivel version which is not "
        "supported anymore. Please use scrivel 0.15 or above to recreate the index.");
  }
  if (json_len > FOOTER_MAX_LEN) {
    invalid("Footer seems invalid as it suggests a footer len of " + std::to_string(json_len) +
            ". File is corrupted, or the index was created with a different & old version of scrivel.");
  }
  const std::uint64_t footer_len = std::uint64_t{json_len} + 8;
  if (n < footer_len) {
    throw IoError(IoErrorKind::UnexpectedEof,
                  "File corrupted. The file is smaller than it's footer bytes (len=" + std::to_string(footer_len) + ").");
  }
  const common::SharedBytes json = file.read_bytes_slice({n - footer_len, n - 8});
  const Footer footer = parse_footer_json(
      std::string_view(reinterpret_cast<const char*>(json.data()), static_cast<std::size_t>(json.len())));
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
  crc_ = ruvonex::base::crc32_extend(crc_, bytes.first(n));
  return n;
}

void FooterProxy::flush() {
  if (!writer_) common::panic("flush of a terminated footer proxy");
  writer_->flush();
}

void FooterProxy::terminate_ref(common::AntiCallToken token) {
  if (!writer_) common::panic("terminate of a terminated footer proxy");
  const std::unique_ptr<common::TerminatingWrite> writer = std::move(writer_);
  Footer::current(crc_).append_footer(*writer);
  writer->terminate_ref(token);
}

}  // namespace scrivel::directory
