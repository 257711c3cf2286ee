// Decodes arbitrary bytes as every kind of log payload. The only acceptable
// failure is RuvoError; an insert that decodes must encode back to a payload
// that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "src/ruvo/error.h"
#include "src/ruvo/wal_payload.h"

namespace {

using namespace ruvonex::ruvo;

void round_trip_insert(std::span<const std::uint8_t> payload) {
  const wal::WalInsertData first = wal::parse_wal_insert(payload);
  std::string_view metadata;
  if (first.metadata) {
    metadata = std::string_view(reinterpret_cast<const char*>(first.metadata->data()),
                                first.metadata->size());
  }
  std::optional<std::string_view> text;
  if (first.text) text = *first.text;
  const wal::WalInsertData again =
      wal::parse_wal_insert(wal::encode_wal_insert(first.id, first.vector, metadata, text));
  // Compared bit for bit: a NaN component must come back as the same NaN.
  const bool same_vector =
      first.vector.size() == again.vector.size() &&
      (first.vector.empty() ||
       std::memcmp(first.vector.data(), again.vector.data(), first.vector.size() * 4) == 0);
  if (again.id != first.id || !same_vector || again.metadata != first.metadata ||
      again.text != first.text) {
    __builtin_trap();
  }
}

template <typename Fn>
void tolerate(Fn&& fn) {
  try {
    fn();
  } catch (const RuvoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  tolerate([&] { round_trip_insert(payload); });
  tolerate([&] { wal::parse_wal_delete(payload); });
  tolerate([&] { wal::parse_wal_insert_edge(payload); });
  tolerate([&] { wal::parse_wal_delete_edge(payload); });
  return 0;
}
