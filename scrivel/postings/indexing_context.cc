/*
 * Gives each distinct path a number on first sight, and later maps those numbers to the paths'
 * sorted order.
 */
#include "scrivel/postings/indexing_context.h"

#include <algorithm>

namespace scrivel::postings {

std::uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  // Ids are dense, counting from 0 in order of arrival; a known path keeps its id.
  const auto [it, inserted] = map_.try_emplace(std::string(path), static_cast<std::uint32_t>(map_.size()));
  return it->second;
}

std::pair<std::vector<std::uint32_t>, std::vector<std::string>> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<std::pair<std::string_view, std::uint32_t>> sorted(map_.begin(), map_.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> to_ordered(sorted.size());
  std::vector<std::string> paths;
  paths.reserve(sorted.size());
  for (std::size_t ordered = 0; ordered < sorted.size(); ++ordered) {
    // If b arrived first and a second, to_ordered becomes {1, 0}.
    to_ordered[sorted[ordered].second] = static_cast<std::uint32_t>(ordered);
    paths.emplace_back(sorted[ordered].first);
  }
  return {std::move(to_ordered), std::move(paths)};
}

}  // namespace scrivel::postings
