// The token-stream interface that analyzers produce and the indexer and the
// query parser consume.
//
// A stream starts before its first token: call advance() (or next(), or
// process()) and read token() only after an advance that returned true. A
// stream usually borrows its analyzer's scratch token and the text it reads;
// both must outlive it, and the analyzer serves one stream at a time.
#pragma once

#include <memory>
#include <utility>

#include "scrivel/tokenizer_api/token.h"

namespace scrivel::tokenizer_api {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when the stream is exhausted.
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // Advances and returns the current token, or nullptr at the end. The token
  // stays valid until the next call on the stream.
  const Token* next() { return advance() ? &token() : nullptr; }

  // Hands every remaining token, in order, to sink(const Token&).
  template <class Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

// An owned, heap-held stream that forwards every operation.
class BoxTokenStream final : public TokenStream {
 public:
  explicit BoxTokenStream(std::unique_ptr<TokenStream> inner) : inner_(std::move(inner)) {}

  bool advance() override { return inner_->advance(); }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  std::unique_ptr<TokenStream> inner_;  // never null
};

}  // namespace scrivel::tokenizer_api
