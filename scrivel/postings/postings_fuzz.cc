// Reads arbitrary bytes as one term's postings and positions records, with
// the document count, record options and moves taken from the input. The
// readers must report corruption as ScrivelError; anything else (a crash, an
// out-of-bounds read, another exception, a stop of the program) is a bug.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/postings/segment_postings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel;
  using schema::IndexRecordOption;
  if (size < 8) return 0;
  const std::uint32_t doc_freq = data[0] | (std::uint32_t{data[1]} << 8) | (static_cast<std::uint32_t>(data[2] & 0x0F) << 16);
  const auto record = static_cast<IndexRecordOption::Value>(data[3] % 3);
  const auto requested = static_cast<IndexRecordOption::Value>(data[4] % 3);
  const std::size_t split = 8 + (size - 8) * data[5] / 256;
  const std::uint8_t seek_step = data[6];
  const std::vector<std::uint8_t> postings(data + 8, data + split);
  const std::vector<std::uint8_t> positions(data + split, data + size);
  try {
    const IndexRecordOption option = IndexRecordOption(record).downgrade(requested);
    std::optional<positions::PositionReader> reader;
    if (option.has_positions()) reader = positions::PositionReader::open(common::SharedBytes::from_vec(positions));
    postings::SegmentPostings p(
        postings::BlockSegmentPostings::open(doc_freq, common::SharedBytes::from_vec(postings), record, requested),
        std::move(reader));
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 4096 && p.doc() != postings::END_OF_DOCS; ++i) {
      p.positions(out);
      if (seek_step != 0 && i % 3 == 0) {
        p.seek(p.doc() + seek_step);
      } else {
        p.advance();
      }
    }
  } catch (const error::ScrivelError&) {
  }
  return 0;
}
