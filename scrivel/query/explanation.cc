/*
 * Grows an explanation tree node by node. Each list is created by its first addition, so an
 * untouched node reports it as absent rather than empty.
 */
#include "scrivel/query/explanation.h"

namespace scrivel::query {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

error::ScrivelError does_not_match(docset::DocId doc) {
  return error::ScrivelError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

}  // namespace scrivel::query
