// Decodes arbitrary bytes with every codec of the fixed binary encodings, the
// 32-bit VInt readers and the JSON readers of the version record and date
// precision. The only acceptable failure is an IoError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scrivel/common/datetime.h"
#include "scrivel/common/serialize.h"
#include "scrivel/common/version.h"

namespace {

using namespace scrivel::common;

// The first byte picks the sequence of types; the rest is the input.
void decode_all(std::uint8_t plan, Bytes in) {
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    switch ((plan + step) % 10) {
      case 0: deserialize<VInt>(in); break;
      case 1: deserialize<VIntU128>(in); break;
      case 2: deserialize<std::string>(in); break;
      case 3: deserialize<std::vector<std::uint8_t>>(in); break;
      case 4: deserialize<std::vector<std::string>>(in); break;
      case 5: deserialize<std::vector<std::pair<std::uint32_t, std::uint32_t>>>(in); break;
      case 6: deserialize<bool>(in); break;
      case 7: deserialize<std::uint64_t>(in); break;
      case 8: read_u32_vint(in); break;
      case 9: deserialize<std::vector<VInt>>(in); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes body(data + 1, size - 1);
  try {
    decode_all(data[0], body);
  } catch (const IoError&) {
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  try {
    Version::from_json(text);
  } catch (const IoError&) {
  }
  try {
    precision_from_json(text);
  } catch (const IoError&) {
  }
  (void)vint_len(body);
  return 0;
}
