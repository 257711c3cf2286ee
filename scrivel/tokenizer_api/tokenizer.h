// What makes a tokenizer and a token filter. Analyzers are chains built at
// compile time: a filter wraps the tokenizer built so far and its stream wraps
// the inner stream, so a whole chain runs without a virtual call between its
// links; only the analyzer's outer stream is reached through TokenStream.
#pragma once

#include <concepts>
#include <string_view>
#include <utility>

#include "scrivel/tokenizer_api/token_stream.h"

namespace scrivel::tokenizer_api {

// A tokenizer is copyable (each copy has its own scratch token and buffers)
// and makes a `Stream` over a text. The stream borrows the tokenizer
// exclusively and the text for its lifetime: one stream at a time.
template <class T>
concept Tokenizer = std::copy_constructible<T> && requires(T& tokenizer, std::string_view text) {
  typename T::Stream;
  requires std::derived_from<typename T::Stream, TokenStream>;
  requires std::move_constructible<typename T::Stream>;
  { tokenizer.token_stream(text) } -> std::same_as<typename T::Stream>;
};

// A token filter turns a tokenizer into a new tokenizer that wraps it.
template <class F, class T>
concept TokenFilter = Tokenizer<T> && requires(const F& filter, T tokenizer) {
  { filter.transform(std::move(tokenizer)) } -> Tokenizer;
};

}  // namespace scrivel::tokenizer_api
