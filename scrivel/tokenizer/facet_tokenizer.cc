#include "scrivel/tokenizer/facet_tokenizer.h"

namespace scrivel::tokenizer {

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootFacetNotEmitted:
      // The root facet: the token's text is still empty.
      state_ = text_.empty() ? State::Terminated : State::UpToPosition;
      cursor_ = 0;
      return true;
    case State::UpToPosition: {
      // The text is never cleared: each token extends the previous path by
      // one segment, together with the separator in front of it.
      const std::size_t next = text_.find('\0', cursor_ + 1);
      if (next != std::string_view::npos) {
        token_->text.append(text_.substr(cursor_, next - cursor_));
        cursor_ = next;
      } else {
        token_->text.append(text_.substr(cursor_));
        state_ = State::Terminated;
      }
      return true;
    }
    case State::Terminated:
      return false;
  }
  return false;
}

}  // namespace scrivel::tokenizer
