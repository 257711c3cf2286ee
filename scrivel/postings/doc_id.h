// Document numbers as the postings formats use them.
#pragma once

#include "scrivel/common/doc_id.h"

namespace scrivel::postings {

using common::DocId;
// Past the last document; every real document id is below it.
using common::END_OF_DOCS;

}  // namespace scrivel::postings
