#include "scrivel/indexer/delete_application.h"

#include <string>

#include "scrivel/error/error.h"

namespace scrivel::indexer {

using error::DataCorruption;
using error::ScrivelError;

bool compute_deleted_bitset(common::BitSet& alive_bitset, const query::SegmentView& segment,
                            DeleteCursor& delete_cursor, const DocToOpstampMapping& doc_opstamps,
                            Opstamp target_opstamp) {
  const std::uint32_t max_doc = alive_bitset.max_value();
  bool might_have_changed = false;
  while (const DeleteOperation* op = delete_cursor.get()) {
    if (op->opstamp > target_opstamp) break;
    const Opstamp delete_opstamp = op->opstamp;
    op->target->for_each_no_score(segment, [&](std::span<const query::DocId> docs) {
      for (const query::DocId doc : docs) {
        if (doc >= max_doc) {
          throw ScrivelError::data_corruption(DataCorruption::comment_only(
              "deleted document " + std::to_string(doc) + " is not below max_doc " + std::to_string(max_doc)));
        }
        if (doc_opstamps.is_deleted(doc, delete_opstamp)) {
          alive_bitset.remove(doc);
          might_have_changed = true;
        }
      }
    });
    delete_cursor.advance();
  }
  return might_have_changed;
}

}  // namespace scrivel::indexer
