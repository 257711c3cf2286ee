// The footer that ends every file written through the managed directory:
//
//   body | footer JSON (J bytes) | J: u32 LE | magic 1337: u32 LE
//
// The JSON is {"version":{"major":..,"minor":..,"patch":..,
// "index_format_version":..},"crc":..}, compact; crc is the CRC-32 of the
// body. No read path compares the CRC with the body.
//
// Format: docs/text_index_format.md
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/version.h"
#include "scrivel/common/writer.h"

namespace scrivel::directory {

inline constexpr std::uint32_t FOOTER_MAGIC_NUMBER = 1337;
// A footer JSON longer than this is taken as corruption.
inline constexpr std::uint32_t FOOTER_MAX_LEN = 50'000;

struct Footer {
  common::Version version;
  std::uint32_t crc = 0;

  // The running engine's version with the given body CRC.
  static Footer current(std::uint32_t crc) { return Footer{common::version(), crc}; }

  std::string to_json() const;
  // Writes the JSON, its length and the magic number.
  void append_footer(common::Write& sink) const;
  // Splits a whole file into (footer, body). Throws common::IoError for a
  // file too short, a wrong magic number, a footer length above
  // FOOTER_MAX_LEN or beyond the file, or an unreadable footer JSON.
  static std::pair<Footer, common::FileSlice> extract_footer(const common::FileSlice& file);
  // Accepts index formats 4 to 7; throws Incompatibility (IndexMismatch).
  void is_compatible() const;
};

// Hashes every byte that reaches its inner writer; terminate() appends the
// footer and terminates the inner writer.
class FooterProxy final : public common::TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<common::TerminatingWrite> writer)
      : writer_(std::move(writer)) {}

  // Only the bytes the inner writer accepted are hashed.
  std::size_t write(common::Bytes bytes) override;
  void flush() override;
  void terminate_ref(common::AntiCallToken token) override;

 private:
  std::uint32_t crc_ = 0;                             // CRC-32 of the bytes written so far
  std::unique_ptr<common::TerminatingWrite> writer_;  // null once terminated
};

}  // namespace scrivel::directory
