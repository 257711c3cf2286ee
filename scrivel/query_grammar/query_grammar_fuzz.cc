// Parses arbitrary bytes as a query. Rejection is the only acceptable failure;
// an accepted tree must render, hash, copy and compare equal to its copy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scrivel/query_grammar/query_grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace scrivel::query_grammar;
  try {
    const UserInputAst tree = parse_query(std::string_view(reinterpret_cast<const char*>(data), size));
    const UserInputAst copy = tree;
    if (!(copy == tree) || copy.hash_value() != tree.hash_value()) __builtin_trap();
    (void)tree.debug();
  } catch (const Error&) {
  }
  return 0;
}
