/*
 * Computes zlib's CRC-32 over one buffer, a list of buffers or selected records, and joins
 * checksums taken apart. The parallel functions cut the content into stretches of about 4 MiB,
 * hash each from zero into its own slot of a vector, then fold the slots from left to right.
 * Workers may therefore finish in any order without a lock; only the fold depends on the order.
 */
#include "src/base/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

namespace ruvonex::base {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_extend(0, bytes); }

std::uint32_t crc32_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  uLong value = crc;
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  constexpr std::size_t CHUNK = 1u << 30;
  // An empty span skips the loop and returns crc unchanged. Passing its possibly null pointer on
  // would lose crc, since zlib answers a null buffer with the initial value 0.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), CHUNK);
    value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  // The leading :: selects zlib's function; without it this function would call itself.
  return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

namespace {

// Pieces large enough that joining them (a few microseconds each) costs
// nothing beside hashing them.
constexpr std::size_t PIECE = std::size_t{4} << 20;

}  // namespace

std::uint32_t crc32_parallel(std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> whole[] = {bytes};
  return crc32_of_pieces(whole);
}

std::uint32_t crc32_of_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  // starts[i]: where piece i begins in the content.
  std::vector<std::uint64_t> starts(pieces.size() + 1, 0);
  // Sizes 3, 0, 5 give starts 0, 3, 3, 8; the extra last entry is the total.
  for (std::size_t i = 0; i < pieces.size(); ++i) starts[i + 1] = starts[i] + pieces[i].size();
  const std::uint64_t total = starts.back();
  const std::uint64_t stretches = (total + PIECE - 1) / PIECE;
  // The CRC of content bytes [from, to).
  const auto hash = [&](std::uint64_t from, std::uint64_t to) {
    // Finds the last piece starting at or before from. With starts 0, 3, 3, 8 and from = 3 this is
    // piece 2, past the empty piece 1. For empty content the index lies past the pieces, but the
    // loop below does not run.
    std::size_t i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), from) - starts.begin()) - 1;
    std::uint32_t crc = 0;
    for (std::uint64_t at = from; at < to; ++i) {
      const std::uint64_t begin = at - starts[i];
      const std::uint64_t length = std::min<std::uint64_t>(pieces[i].size() - begin, to - at);
      crc = crc32_extend(crc, pieces[i].subspan(begin, length));
      at += length;
    }
    return crc;
  };
  // Also covers zero stretches, for which crcs[0] below would not exist.
  if (stretches <= 1) return hash(0, total);
  std::vector<std::uint32_t> crcs(stretches);
  tbb::parallel_for(std::uint64_t{0}, stretches,
                    [&](std::uint64_t s) { crcs[s] = hash(s * PIECE, std::min(total, (s + 1) * PIECE)); });
  std::uint32_t value = crcs[0];
  for (std::uint64_t s = 1; s < stretches; ++s) {
    // Combining needs the length of the right-hand part, and the last stretch may be short: a
    // total of 4 MiB + 1 gives it length 1.
    value = crc32_combine(value, crcs[s], std::min<std::uint64_t>(PIECE, total - s * PIECE));
  }
  return value;
}

std::uint32_t crc32_of_records(std::span<const std::uint8_t> bytes, std::size_t record_size,
                               std::span<const std::uint32_t> indices) {
  // Guards the division by record_size and the read of crcs[0] below.
  if (record_size == 0 || indices.empty()) return 0;
  // A record larger than PIECE would give 0 here, so a piece holds at least one record.
  const std::size_t per_piece = std::max<std::size_t>(1, PIECE / record_size);
  const std::size_t pieces = (indices.size() + per_piece - 1) / per_piece;
  std::vector<std::uint32_t> crcs(pieces);
  // Runs of consecutive records are hashed as one span.
  const auto hash_piece = [&](std::size_t piece) {
    const std::span<const std::uint32_t> mine =
        indices.subspan(piece * per_piece, std::min(per_piece, indices.size() - piece * per_piece));
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < mine.size();) {
      std::size_t end = i + 1;
      while (end < mine.size() && mine[end] == mine[end - 1] + 1) ++end;
      // Indices 4, 5, 6, 9 become two calls: one over records 4 to 6, one over record 9.
      crc = crc32_extend(crc, bytes.subspan(std::size_t{mine[i]} * record_size, (end - i) * record_size));
      i = end;
    }
    crcs[piece] = crc;
  };
  if (pieces == 1) {
    hash_piece(0);
  } else {
    tbb::parallel_for(std::size_t{0}, pieces, hash_piece);
  }
  std::uint32_t value = crcs[0];
  for (std::size_t piece = 1; piece < pieces; ++piece) {
    const std::size_t count = std::min(per_piece, indices.size() - piece * per_piece);
    value = crc32_combine(value, crcs[piece], std::uint64_t{count} * record_size);
  }
  return value;
}

}  // namespace ruvonex::base
