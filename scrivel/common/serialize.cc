/*
 * Checks that bytes are valid UTF-8 and reports any that are not as an InvalidData IoError.
 */
#include "scrivel/common/serialize.h"

#include "src/base/bytes.h"
#include "src/base/utf8.h"

namespace scrivel::common {

void check_utf8(Bytes bytes) {
  if (!ruvonex::base::is_valid_utf8(ruvonex::base::text_of(bytes))) {
    throw IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
}

}  // namespace scrivel::common
