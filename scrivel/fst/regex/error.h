// Errors of building a Regex. Each kind has a fixed display text, except
// Syntax, whose text is the parser's description of the fault.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace scrivel::fst::regex {

enum class ErrorKind {
  Syntax,
  CompiledTooBig,  // the program passes its size limit in bytes
  TooManyStates,   // the automaton passes 1,000 states
  NoLazy,
  NoWordBoundary,  // kept for completeness: word boundaries fail as NoEmpty
  NoEmpty,
  NoBytes,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  static Error syntax(const std::string& parser_message) {
    return Error(ErrorKind::Syntax, parser_message);
  }
  static Error compiled_too_big(std::size_t limit) {
    return Error(ErrorKind::CompiledTooBig,
                 "Compiled regex exceeds size limit of " + std::to_string(limit) + " bytes");
  }
  static Error too_many_states(std::size_t limit) {
    return Error(ErrorKind::TooManyStates,
                 "Compiled regex exceeds size limit of " + std::to_string(limit) + " states");
  }
  static Error no_lazy() {
    return Error(ErrorKind::NoLazy, "Lazy reptition operators such as '+?' are not allowed.");
  }
  static Error no_word_boundary() {
    return Error(ErrorKind::NoWordBoundary, "Word boundary operators are not allowed.");
  }
  static Error no_empty() {
    return Error(ErrorKind::NoEmpty,
                 "Empty match operators are not allowed (hopefully temporary).");
  }
  static Error no_bytes() { return Error(ErrorKind::NoBytes, "Byte literals are not allowed."); }

  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace scrivel::fst::regex
