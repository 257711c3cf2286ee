/*
 * Turns query text into a normalised syntax tree, or throws. The UTF-8 is decoded to code points
 * first, then a recursive-descent parser walks them with one cursor, pos_, which the rules rewind
 * when they do not match. A run of clauses separated by blanks is collected flat, with signs and
 * operators as written, and only then folded into AND groups joined by OR. Once the whole text is
 * consumed, a last bottom-up pass removes duplicates and lifts needless one-child clauses. Nesting
 * depth is counted along the way, and passing the limit fails the query rather than just the
 * group.
 */
#include "scrivel/query_grammar/query_grammar.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_set>

#include "scrivel/tokenizer/unicode.h"

namespace scrivel::query_grammar {
namespace {

// Space, tab, line feed and carriage return: the only separators skipped.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

bool is_unicode_whitespace(char32_t c) { return tokenizer::is_white_space(c); }

// Characters that end an unquoted word unless a backslash precedes them. "*", "~", "+", "/", "<"
// and ">" are not among them, so abc~2 is a single word, while abc^2 is the word abc with a boost.
bool is_word_stop(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U':':
    case U'[':
    case U'\\':
    case U']':
    case U'^':
    case U'`':
    case U'{':
    case U'}':
      return true;
    default:
      return false;
  }
}

// Characters a field name can hold only behind a backslash. "-" is missing here because
// field_name() bars it just at the start, so my-field:x works.
bool is_field_special(char32_t c) {
  switch (c) {
    case U'+':
    case U'^':
    case U'`':
    case U':':
    case U'{':
    case U'}':
    case U'"':
    case U'\'':
    case U'[':
    case U']':
    case U'(':
    case U')':
    case U'!':
    case U'\\':
    case U'*':
    case U' ':
      return true;
    default:
      return false;
  }
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Picks the byte count from the size of the code point: the lead byte holds the high bits and each
// following byte six more. U+00E9 gives 0xC3 (0xE9 >> 6 is 3) and then 0xA9 (the low six bits are
// 0x29).
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(c, out);
  return out;
}

// The code points of `text`, or nothing when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::int32_t c = tokenizer::next_code_point(text, &offset);
    // A negative result marks malformed input, and one bad sequence rejects the whole text.
    if (c < 0) return std::nullopt;
    out += static_cast<char32_t>(c);
  }
  return out;
}

// A clause's sign and tree, before aggregation.
struct OccurLeaf {
  // Empty when no sign was written, which differs from Should: an operator next to the clause may
  // still supply the occur.
  std::optional<Occur> occur;
  UserInputAst tree;
};

// Recursive descent over the decoded query. Every rule either matches,
// leaving pos_ after what it consumed, or does not match and leaves pos_
// where it was. Alternatives are tried in order and the first match wins;
// repetitions are greedy and never give back.
class Parser {
 public:
  explicit Parser(std::u32string_view input) : in_(input) {}

  std::optional<UserInputAst> parse_to_ast() {
    skip_blanks();
    std::optional<UserInputAst> tree = ast();
    // Rules stop at the first thing they cannot read, so leftover input is how most syntax errors
    // show up. The depth flag is tested first because it must win over whatever tree was built.
    if (too_deep_ || !at_end()) return std::nullopt;
    // Nothing parsed and nothing left means the text was empty or blanks only, which is a valid
    // query.
    if (!tree) return UserInputAst::empty_query();
    return rewrite_ast(std::move(*tree));
  }

 private:
  using Pos = std::size_t;

  bool at_end() const { return pos_ >= in_.size(); }
  bool next_is(char32_t c) const { return !at_end() && in_[pos_] == c; }
  bool eat(char32_t c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }
  bool eat(std::u32string_view s) {
    // substr() clamps the length, so input shorter than s compares unequal. It throws if pos_ is
    // past the end, which is why each two-character step elsewhere checks the length first.
    if (in_.substr(pos_).substr(0, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  void skip_blanks() {
    while (!at_end() && is_blank(in_[pos_])) ++pos_;
  }
  bool blanks1() {
    const Pos start = pos_;
    skip_blanks();
    return pos_ > start;
  }
  // End of input, ")" or a blank; looked at, never consumed.
  bool at_term_end() const { return at_end() || in_[pos_] == U')' || is_blank(in_[pos_]); }
  bool eat_digits() {
    const Pos start = pos_;
    while (!at_end() && is_digit(in_[pos_])) ++pos_;
    return pos_ > start;
  }

  // Nesting bookkeeping around every group that recurses (parentheses, field
  // groups, NOT). Past MAX_NESTING the whole parse fails: too_deep_ makes
  // every later group fail at once, so an over-deep query costs no more than
  // its first MAX_NESTING levels.
  bool enter() {
    // Counts even when it refuses, so callers call leave() whether or not this succeeded. With the
    // limit at 100, the hundredth open group is accepted and the next one sets the flag.
    ++depth_;
    if (depth_ > MAX_NESTING) too_deep_ = true;
    return !too_deep_;
  }
  void leave() { --depth_; }

  // Rule 2: a boolean expression. The first clause is parsed once and serves
  // both the boolean form and the single form.
  std::optional<UserInputAst> ast() {
    const Pos start = pos_;
    skip_blanks();
    std::optional<OccurLeaf> first = occur_leaf();
    if (!first) {
      pos_ = start;
      return std::nullopt;
    }
    const Pos after_first = pos_;
    if (blanks1()) {
      std::vector<BooleanItem> rest;
      while (std::optional<BooleanItem> item = operand_leaf()) rest.push_back(std::move(*item));
      if (!rest.empty()) {
        // The first item carries no operator, so the aggregation cannot
        // report an error here.
        AggregateResult aggregated =
            aggregate_binary_expressions({first->occur, std::move(first->tree)}, std::move(rest));
        if (!aggregated.tree) {
          pos_ = start;
          return std::nullopt;
        }
        skip_blanks();
        return std::move(aggregated.tree);
      }
    }
    // No second clause followed, so the clause stands alone. The blanks are skipped again so that
    // a caller can find its ")" or the end of input.
    pos_ = after_first;
    skip_blanks();
    // A lone clause has no siblings to relate to, so "+a" gives just a. A minus cannot be dropped
    // that way: "-a" becomes a clause with one MustNot child.
    if (first->occur == Occur::MustNot) return UserInputAst::unary(std::move(first->tree), Occur::MustNot);
    return std::move(first->tree);
  }

  // Rule 3.
  std::optional<BooleanItem> operand_leaf() {
    const Pos start = pos_;
    std::optional<BinaryOperand> op = binary_operand();
    skip_blanks();
    std::optional<OccurLeaf> leaf = occur_leaf();
    if (!leaf) {
      // Gives back the operator too. In "a AND " the keyword stays unread, and the leftover text
      // makes the query fail.
      pos_ = start;
      return std::nullopt;
    }
    skip_blanks();
    return BooleanItem{op, leaf->occur, std::move(leaf->tree)};
  }

  // Rule 4: the keyword and exactly one space.
  std::optional<BinaryOperand> binary_operand() {
    // The trailing space is part of the match, so ANDROID is not cut into an operator and a word.
    if (eat(U"AND ")) return BinaryOperand::And;
    if (eat(U"OR ")) return BinaryOperand::Or;
    return std::nullopt;
  }

  // Rule 5: at most one sign, then the clause; no blank between them.
  std::optional<OccurLeaf> occur_leaf() {
    const Pos start = pos_;
    std::optional<Occur> occur;
    // The minus is tried as a sign before any number, so -5 is a negated 5. In price:-5 the field
    // name comes first, and negative_number() reads the value as -5.
    if (eat(U'-')) {
      occur = Occur::MustNot;
    } else if (eat(U'+')) {
      occur = Occur::Must;
    }
    std::optional<UserInputAst> tree = boosted_leaf();
    if (!tree) {
      pos_ = start;
      return std::nullopt;
    }
    return OccurLeaf{occur, std::move(*tree)};
  }

  // Rule 6.
  std::optional<UserInputAst> boosted_leaf() {
    std::optional<UserInputAst> tree = leaf();
    if (!tree) return std::nullopt;
    const Pos before_boost = pos_;
    if (eat(U'^')) {
      if (std::optional<double> factor = positive_float_number()) {
        // A factor of 1 changes nothing, so a^1 returns the plain tree with the "^1" consumed.
        if (std::abs(*factor - 1.0) > std::numeric_limits<double>::epsilon()) {
          return UserInputAst::Boost(std::move(*tree), *factor);
        }
        return tree;
      }
      // No number after "^": it is handed back, and since no clause can start with "^" the query
      // is rejected.
      pos_ = before_boost;
    }
    return tree;
  }

  // Digits, optionally "." and digits; no sign, no exponent. Too large a
  // value reads as infinity, too small a one as zero.
  std::optional<double> positive_float_number() {
    const Pos start = pos_;
    if (!eat_digits()) return std::nullopt;
    const Pos int_end = pos_;
    const Pos before_dot = pos_;
    // A dot counts only with digits after it: "2." reads as 2 and leaves the dot in the input.
    if (eat(U'.') && !eat_digits()) pos_ = before_dot;
    const std::string text = to_utf8(in_.substr(start, pos_ - start));
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
      bool nonzero_integer = false;
      // from_chars reports overflow and underflow with the same code. A nonzero digit before the
      // dot means the value was too large; otherwise it was a tiny fraction such as 0.000…1.
      for (Pos i = start; i < int_end; ++i) nonzero_integer = nonzero_integer || in_[i] != U'0';
      value = nonzero_integer ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
  }

  // Rule 7.
  std::optional<UserInputAst> leaf() {
    const Pos start = pos_;
    if (eat(U'(')) {
      std::optional<UserInputAst> inner;
      if (enter()) inner = ast();
      leave();
      if (inner && eat(U')')) return inner;
      pos_ = start;
    }
    // Stops an over-deep query from trying the remaining alternatives at each level while it
    // unwinds.
    if (too_deep_) return std::nullopt;
    // A star that stands alone matches all documents. In *abc the cursor goes back and word()
    // later takes the star as an ordinary character.
    if (eat(U'*')) {
      if (at_term_end()) return UserInputLeaf{UserInputLeaf::All{}};
      pos_ = start;
    }
    // The blank is required, so NOTE stays a word and NOT:a reads NOT as a field name. The operand
    // is read by leaf(), not boosted_leaf(), so in "NOT a^2" the boost wraps the whole negation.
    if (eat(U"NOT") && blanks1()) {
      std::optional<UserInputAst> negated;
      if (enter()) negated = leaf();
      leave();
      if (negated) return UserInputAst::unary(std::move(*negated), Occur::MustNot);
    }
    pos_ = start;
    if (too_deep_) return std::nullopt;
    return literal();
  }

  // Rule 8.
  std::optional<UserInputAst> literal() {
    const Pos start = pos_;
    std::optional<std::string> field = field_name();
    if (std::optional<UserInputLeaf> leaf = field_value()) {
      // The exists form has a meaning only for a named field; a star without one is refused here.
      if (!std::holds_alternative<UserInputLeaf::Exists>(leaf->value) || field) {
        return std::move(*leaf).set_field(std::move(field));
      }
    }
    // Rewinds over the field name as well, because term_group() reads it again. For title:(a b) no
    // value form accepts "(", so this is the normal path to a field group.
    pos_ = start;
    return term_group();
  }

  // The first of range, set, exists, regex and term_or_phrase that matches.
  std::optional<UserInputLeaf> field_value() {
    // The order matters: word(), reached last, would accept >5, * and /ab/ as plain text. The more
    // specific forms must get their chance first.
    if (auto leaf = range()) return leaf;
    if (auto leaf = set()) return leaf;
    if (auto leaf = exists()) return leaf;
    if (auto leaf = regex()) return leaf;
    return term_or_phrase();
  }

  // Handles field:( expr ). The field is required, since a plain parenthesised group was already
  // tried in leaf(). The inner expression is parsed without knowledge of the field, which is
  // applied to the finished tree.
  std::optional<UserInputAst> term_group() {
    const Pos start = pos_;
    std::optional<std::string> field = field_name();
    if (!field) return std::nullopt;
    skip_blanks();
    if (!eat(U'(')) {
      pos_ = start;
      return std::nullopt;
    }
    skip_blanks();
    std::optional<UserInputAst> inner;
    if (enter()) inner = ast();
    leave();
    if (!inner || !eat(U')')) {
      pos_ = start;
      return std::nullopt;
    }
    inner->set_default_field(*field);
    return inner;
  }

  // Rule 9.
  std::optional<UserInputLeaf> range() {
    const Pos start = pos_;
    skip_blanks();
    std::optional<UserInputBound::Kind> lower_kind;
    bool is_lower = true;
    // The two-character signs are tested before their one-character prefixes. Otherwise >=5 would
    // read as an exclusive bound with the text "=5", because range_value() accepts "=".
    if (eat(U">=")) {
      lower_kind = UserInputBound::Kind::Inclusive;
    } else if (eat(U"<=")) {
      lower_kind = UserInputBound::Kind::Inclusive;
      is_lower = false;
    } else if (eat(U">")) {
      lower_kind = UserInputBound::Kind::Exclusive;
    } else if (eat(U"<")) {
      lower_kind = UserInputBound::Kind::Exclusive;
      is_lower = false;
    }
    if (lower_kind) {
      skip_blanks();
      if (std::optional<std::string> value = range_value()) {
        UserInputBound bound{*lower_kind, std::move(*value)};
        UserInputLeaf::Range range;
        // lower_kind holds the kind for whichever side was written. For <=5, is_lower is false and
        // the Inclusive bound "5" goes to the upper side.
        if (is_lower) {
          range.lower = std::move(bound);
        } else {
          range.upper = std::move(bound);
        }
        return UserInputLeaf{std::move(range)};
      }
    }
    pos_ = start;
    return bracket_range();
  }

  // Reads the two-sided form, where each bracket sets the kind of its own side: [1 TO 5} includes
  // 1 and excludes 5. TO needs blanks on both sides, because range_value() reads on until
  // whitespace, a double quote or a bracket.
  std::optional<UserInputLeaf> bracket_range() {
    const Pos start = pos_;
    const auto fail = [&]() -> std::optional<UserInputLeaf> {
      pos_ = start;
      return std::nullopt;
    };
    UserInputBound::Kind lower_kind;
    if (eat(U'[')) {
      lower_kind = UserInputBound::Kind::Inclusive;
    } else if (eat(U'{')) {
      lower_kind = UserInputBound::Kind::Exclusive;
    } else {
      return std::nullopt;
    }
    skip_blanks();
    std::optional<std::string> lower = range_value();
    if (!lower || !blanks1() || !eat(U"TO") || !blanks1()) return fail();
    std::optional<std::string> upper = range_value();
    if (!upper) return fail();
    skip_blanks();
    UserInputBound::Kind upper_kind;
    if (eat(U']')) {
      upper_kind = UserInputBound::Kind::Inclusive;
    } else if (eat(U'}')) {
      upper_kind = UserInputBound::Kind::Exclusive;
    } else {
      return fail();
    }
    // A star drops the bracket's kind, so [* TO 5] and {* TO 5] have the same open lower side.
    const auto make_bound = [](UserInputBound::Kind kind, std::string text) {
      return text == "*" ? UserInputBound::unbounded() : UserInputBound{kind, std::move(text)};
    };
    return UserInputLeaf{UserInputLeaf::Range{std::nullopt, make_bound(lower_kind, std::move(*lower)),
                                              make_bound(upper_kind, std::move(*upper))}};
  }

  // Rule 15: taken as written, no escapes and no quotes.
  std::optional<std::string> range_value() {
    if (std::optional<std::string> number = negative_number()) return number;
    const auto excluded = [](char32_t c) {
      return is_unicode_whitespace(c) || c == U'"' || c == U'(' || c == U')' || c == U'[' || c == U']' || c == U'{' ||
             c == U'}';
    };
    const Pos start = pos_;
    // A colon is allowed, unlike in a word, so 2024-01-01T00:00:00Z is one bound. A backtick is
    // barred only as the first character.
    if (!at_end() && !excluded(in_[pos_]) && in_[pos_] != U'`') {
      ++pos_;
      while (!at_end() && !excluded(in_[pos_])) ++pos_;
      return to_utf8(in_.substr(start, pos_ - start));
    }
    if (eat(U'*')) return std::string("*");
    return std::nullopt;
  }

  // Rule 10.
  std::optional<UserInputLeaf> set() {
    const Pos start = pos_;
    skip_blanks();
    if (!eat(U"IN") || !blanks1() || !eat(U'[')) {
      pos_ = start;
      return std::nullopt;
    }
    skip_blanks();
    UserInputLeaf::Set set;
    if (std::optional<std::pair<Delimiter, std::string>> term = simple_term()) {
      // Only the text is kept, not the quoting style: IN ['a b' c] holds "a b" and "c". IN [] is
      // accepted as an empty set.
      set.elements.push_back(std::move(term->second));
      for (;;) {
        const Pos before_separator = pos_;
        if (!blanks1()) break;
        term = simple_term();
        if (!term) {
          pos_ = before_separator;
          break;
        }
        set.elements.push_back(std::move(term->second));
      }
    }
    if (!eat(U']')) {
      pos_ = start;
      return std::nullopt;
    }
    return UserInputLeaf{std::move(set)};
  }

  // Rule 11: the star is followed by the end, whitespace or a word stop,
  // which is not consumed.
  std::optional<UserInputLeaf> exists() {
    const Pos start = pos_;
    skip_blanks();
    if (eat(U'*') && (at_end() || is_unicode_whitespace(in_[pos_]) || is_word_stop(in_[pos_]))) {
      return UserInputLeaf{UserInputLeaf::Exists{}};
    }
    pos_ = start;
    return std::nullopt;
  }

  // Rule 12.
  std::optional<UserInputLeaf> regex() {
    const Pos start = pos_;
    if (!eat(U'/')) return std::nullopt;
    std::u32string pattern;
    while (!at_end() && in_[pos_] != U'/') {
      // Only the escape that protects the closing slash is undone. Other backslashes stay for the
      // regular expression: /a\/b\d/ gives a/b\d.
      if (in_[pos_] == U'\\' && pos_ + 1 < in_.size() && in_[pos_ + 1] == U'/') {
        pattern += U'/';
        pos_ += 2;
      } else {
        pattern += in_[pos_++];
      }
    }
    // The closing slash must be followed by a term end, so /a/b is not a regex and is read as a
    // word instead.
    if (pattern.empty() || !eat(U'/') || !at_term_end()) {
      pos_ = start;
      return std::nullopt;
    }
    return UserInputLeaf{UserInputLeaf::Regex{std::nullopt, to_utf8(pattern)}};
  }

  // Rule 13.
  std::optional<UserInputLeaf> term_or_phrase() {
    std::optional<std::pair<Delimiter, std::string>> term = simple_term();
    if (!term) return std::nullopt;
    UserInputLiteral literal{std::nullopt, std::move(term->second), term->first, 0, false};
    const Pos before_suffix = pos_;
    // In practice the suffixes follow quoted text or a negative number. word() takes "*" and "~"
    // as its own characters, so wo* is a literal with the star in its text and prefix left false.
    if (eat(U'*')) {
      literal.prefix = true;
    } else if (eat(U'~')) {
      const Pos digits_start = pos_;
      std::uint64_t slop = 0;
      // Stopping once slop exceeds the 32-bit maximum keeps the 64-bit sum from overflowing: the
      // largest value reached is about 43 billion.
      while (!at_end() && is_digit(in_[pos_]) && slop <= std::numeric_limits<std::uint32_t>::max()) {
        slop = slop * 10 + (in_[pos_] - U'0');
        ++pos_;
      }
      // The digits are read whole: a value that does not fit leaves the "~"
      // in the input.
      while (!at_end() && is_digit(in_[pos_])) ++pos_;
      if (pos_ == digits_start || slop > std::numeric_limits<std::uint32_t>::max()) {
        pos_ = before_suffix;
      } else {
        literal.slop = static_cast<std::uint32_t>(slop);
      }
    }
    return UserInputLeaf{std::move(literal)};
  }

  // Rule 14.
  std::optional<std::pair<Delimiter, std::string>> simple_term() {
    // Tried before word(), which refuses a leading minus. An unclosed quote matches neither quoted
    // form nor word(), so it ends up as a failed parse.
    if (std::optional<std::string> number = negative_number()) return std::pair{Delimiter::None, std::move(*number)};
    if (std::optional<std::string> text = quoted(U'\'')) return std::pair{Delimiter::SingleQuotes, std::move(*text)};
    if (std::optional<std::string> text = quoted(U'"')) return std::pair{Delimiter::DoubleQuotes, std::move(*text)};
    if (std::optional<std::string> text = word()) return std::pair{Delimiter::None, std::move(*text)};
    return std::nullopt;
  }

  // Reads a minus, digits and an optional fraction, and returns the text as written, so -1.50
  // keeps its final zero. As in positive_float_number(), a dot without digits is left unread.
  std::optional<std::string> negative_number() {
    const Pos start = pos_;
    if (!eat(U'-') || !eat_digits()) {
      pos_ = start;
      return std::nullopt;
    }
    const Pos before_dot = pos_;
    if (eat(U'.') && !eat_digits()) pos_ = before_dot;
    return to_utf8(in_.substr(start, pos_ - start));
  }

  // A backslash takes the next character, whatever it is, out of the quoted
  // text's syntax.
  std::optional<std::string> quoted(char32_t quote) {
    const Pos start = pos_;
    if (!eat(quote)) return std::nullopt;
    std::u32string text;
    while (!at_end() && in_[pos_] != quote) {
      // Skips the backslash so that the next character is added as plain text, even if it is the
      // quote: "a\"b" gives a"b. A backslash that ends the input is added itself, and the missing
      // quote then fails the rule.
      if (in_[pos_] == U'\\' && pos_ + 1 < in_.size()) ++pos_;
      text += in_[pos_++];
    }
    if (!eat(quote)) {
      pos_ = start;
      return std::nullopt;
    }
    return to_utf8(text);
  }

  // Reads an unquoted word. The lambda consumes one character, or a backslash with the character
  // after it; a minus is refused only in first place, so well-known is one word.
  std::optional<std::string> word() {
    const Pos start = pos_;
    bool escaped = false;
    const auto item = [&](bool first) {
      if (at_end()) return false;
      const char32_t c = in_[pos_];
      if (c == U'\\') {
        if (pos_ + 1 >= in_.size()) return false;
        escaped = true;
        pos_ += 2;
        return true;
      }
      if (is_unicode_whitespace(c) || is_word_stop(c) || (first && c == U'-')) return false;
      ++pos_;
      return true;
    };
    if (!item(true)) return std::nullopt;
    while (item(false)) {
    }
    const std::u32string_view raw = in_.substr(start, pos_ - start);
    // Upper-case keywords are never plain words, which keeps a misplaced operator from turning
    // into a search term. Lower-case or quoted forms remain usable as terms.
    if (raw == U"OR" || raw == U"IN" || raw == U"AND" || raw == U"NOT") {
      pos_ = start;
      return std::nullopt;
    }
    std::string text = to_utf8(raw);
    return escaped ? interpret_escape(text) : text;
  }

  // Rule 16: the name before a colon, blanks allowed around the colon.
  std::optional<std::string> field_name() {
    const Pos start = pos_;
    std::u32string name;
    const auto escaped_special = [&]() {
      // Reads in_[pos_] unchecked, so callers make sure that input remains.
      return in_[pos_] == U'\\' && pos_ + 1 < in_.size() && is_field_special(in_[pos_ + 1]);
    };
    if (at_end()) return std::nullopt;
    if (escaped_special()) {
      name += in_[pos_ + 1];
      pos_ += 2;
    } else if (!is_field_special(in_[pos_]) && in_[pos_] != U'-') {
      name += in_[pos_++];
    } else {
      return std::nullopt;
    }
    while (!at_end()) {
      if (escaped_special()) {
        name += in_[pos_ + 1];
        pos_ += 2;
      } else if (!is_field_special(in_[pos_]) || in_[pos_] == U'\\') {
        // A lone backslash stays in the name.
        name += in_[pos_++];
      } else {
        break;
      }
    }
    skip_blanks();
    // Without a colon this was no field name, and the text is read again as a value. In a\:b:c the
    // escaped colon joins the name, giving the field a:b and leaving c.
    if (!eat(U':')) {
      pos_ = start;
      return std::nullopt;
    }
    skip_blanks();
    return to_utf8(name);
  }

  // A view, not a copy: the decoded text must outlive the parser, so parse_query() keeps it in a
  // local.
  const std::u32string_view in_;
  Pos pos_ = 0;
  int depth_ = 0;          // groups open around pos_
  bool too_deep_ = false;  // the query nests deeper than MAX_NESTING
};

// The occur an operator gives a clause without a sign.
Occur occur_or(const std::optional<Occur>& occur, Occur fallback) { return occur ? *occur : fallback; }

using Group = std::vector<OccurAst>;

// Hashes the pair behind the pointer, not the address, to go with the equality below that compares
// contents. Adding 1 to the occur keeps Should, whose value is 0, apart from a missing occur.
struct OccurAstHash {
  std::size_t operator()(const OccurAst* pair) const {
    std::uint64_t h = pair->second.hash_value();
    const std::uint64_t occur = pair->first ? static_cast<std::uint64_t>(*pair->first) + 1 : 0;
    return static_cast<std::size_t>(h ^ (occur * 0x9E3779B97F4A7C15ULL));
  }
};
struct OccurAstEqual {
  bool operator()(const OccurAst* a, const OccurAst* b) const { return *a == *b; }
};

}  // namespace

UserInputAst parse_query(std::string_view query) {
  const std::optional<std::u32string> decoded = decode_utf8(query);
  if (!decoded) throw Error();
  Parser parser(*decoded);
  std::optional<UserInputAst> tree = parser.parse_to_ast();
  if (!tree) throw Error();
  return std::move(*tree);
}

// Each group is a run of clauses tied by AND, and any other clause opens a new group. For "a AND b
// OR c", a opens a group as Must because AND follows, b joins it as Must, and c opens a second one
// as Should. The result has two Should children: the clause of a and b, and c.
std::pair<UserInputAst, std::vector<LenientErrorInternal>> aggregate_infallible_expressions(
    std::vector<BooleanItem> items) {
  std::vector<LenientErrorInternal> errors;
  // Must come before front() and the look-ahead below, so that both see only items that have a
  // tree.
  std::erase_if(items, [](const BooleanItem& item) { return !item.tree.has_value(); });
  if (items.empty()) return {UserInputAst::empty_query(), std::move(errors)};
  if (items.front().op) errors.push_back({0, "Found unexpected boolean operator before term"});

  std::vector<Group> groups;
  const auto append_to_last = [&](OccurAst pair) {
    // Reached with no group when the first item itself carries AND; that error is already
    // recorded, and a tree is still built.
    if (groups.empty()) {
      groups.push_back(Group{});
    }
    groups.back().push_back(std::move(pair));
  };
  const auto new_group = [&](std::optional<Occur> occur, UserInputAst tree) {
    Group group;
    group.emplace_back(occur, std::move(tree));
    groups.push_back(std::move(group));
  };
  // Wrapping keeps the negation to its own alternative. For "a OR -b" a bare MustNot beside a
  // would exclude b from the whole clause.
  const auto negated_should = [&](UserInputAst tree) {
    new_group(Occur::Should, UserInputAst::unary(std::move(tree), Occur::MustNot));
  };

  // An item's role depends on the operator after it as well as its own, so the last item, which
  // has none after it, is handled after the loop.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    BooleanItem& item = items[i];
    const std::optional<BinaryOperand> next = items[i + 1].op;
    UserInputAst tree = std::move(*item.tree);
    if (!item.op) {
      if (!next) {
        // No operator on either side: the sign, or its absence, is kept as written instead of
        // being fixed to Must or Should.
        new_group(item.occur, std::move(tree));
      } else if (next == BinaryOperand::Or && item.occur == Occur::MustNot) {
        negated_should(std::move(tree));
      } else {
        new_group(occur_or(item.occur, next == BinaryOperand::And ? Occur::Must : Occur::Should), std::move(tree));
      }
    } else if (item.op == BinaryOperand::And) {
      append_to_last({occur_or(item.occur, Occur::Must), std::move(tree)});
    } else if (item.occur == Occur::MustNot && next != BinaryOperand::And) {
      negated_should(std::move(tree));
    } else {
      new_group(occur_or(item.occur, next == BinaryOperand::And ? Occur::Must : Occur::Should), std::move(tree));
    }
  }
  BooleanItem& last = items.back();
  UserInputAst last_tree = std::move(*last.tree);
  if (!last.op) {
    new_group(last.occur, std::move(last_tree));
  } else if (last.op == BinaryOperand::And) {
    append_to_last({occur_or(last.occur, Occur::Must), std::move(last_tree)});
  } else if (last.occur == Occur::MustNot) {
    negated_should(std::move(last_tree));
  } else {
    new_group(occur_or(last.occur, Occur::Should), std::move(last_tree));
  }

  if (groups.size() == 1) {
    Group& group = groups.front();
    // A single clause needs no wrapper and its occur is dropped, but MustNot would be lost that
    // way, so it keeps a one-child clause.
    if (group.size() == 1 && group.front().first != Occur::MustNot) {
      return {std::move(group.front().second), std::move(errors)};
    }
    return {UserInputAst::Clause{std::move(group)}, std::move(errors)};
  }
  UserInputAst::Clause root;
  for (Group& group : groups) {
    // A lone clause joins the root with its own occur; only a real AND run is nested, as one
    // Should alternative.
    if (group.size() == 1) {
      root.children.push_back(std::move(group.front()));
    } else {
      root.children.emplace_back(Occur::Should, UserInputAst::Clause{std::move(group)});
    }
  }
  return {std::move(root), std::move(errors)};
}

AggregateResult aggregate_binary_expressions(std::pair<std::optional<Occur>, UserInputAst> first,
                                             std::vector<BooleanItem> rest) {
  std::vector<BooleanItem> items;
  items.reserve(rest.size() + 1);
  items.push_back(BooleanItem{std::nullopt, first.first, std::move(first.second)});
  for (BooleanItem& item : rest) items.push_back(std::move(item));
  auto [tree, errors] = aggregate_infallible_expressions(std::move(items));
  if (!errors.empty()) return {std::nullopt, std::move(errors.front())};
  return {std::move(tree), std::nullopt};
}

std::string interpret_escape(std::string_view raw) {
  const std::optional<std::u32string> decoded = decode_utf8(raw);
  if (!decoded) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  const std::u32string& text = *decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != U'\\') {
      append_utf8(text[i], out);
      continue;
    }
    // Steps onto the escaped character, so an escaped backslash cannot start another escape. A
    // backslash at the very end is dropped.
    if (++i == text.size()) break;
    const char32_t c = text[i];
    // Puts the backslash back where the grammar gave the character no special meaning: a\:b\d
    // becomes a:b\d.
    if (!is_unicode_whitespace(c) && c != U'-' && !is_word_stop(c)) out += '\\';
    append_utf8(c, out);
  }
  return out;
}

UserInputAst rewrite_ast(UserInputAst tree) {
  auto* clause = std::get_if<UserInputAst::Clause>(&tree.node);
  if (clause == nullptr) return tree;
  // Children are normalised first, so duplicates are compared in their final form.
  for (OccurAst& child : clause->children) child.second = rewrite_ast(std::move(child.second));

  std::vector<OccurAst> kept;
  kept.reserve(clause->children.size());
  {
    // Keys point into clause->children, which is not touched until the set
    // is gone.
    std::unordered_set<const OccurAst*, OccurAstHash, OccurAstEqual> seen;
    std::vector<bool> keep(clause->children.size());
    // All choices are made before the next loop moves anything out, because a moved-from entry
    // would no longer compare as it did. insert() reports false for a repeat, so the first
    // occurrence stays.
    for (std::size_t i = 0; i < clause->children.size(); ++i) keep[i] = seen.insert(&clause->children[i]).second;
    for (std::size_t i = 0; i < clause->children.size(); ++i) {
      if (keep[i]) kept.push_back(std::move(clause->children[i]));
    }
  }
  for (OccurAst& pair : kept) {
    // A written sign or an operator's occur would be lost by lifting, so only bare children
    // qualify. In "a (-b)" the group is a one-child clause without an occur, and it is replaced by
    // b as MustNot.
    if (pair.first) continue;
    auto* inner = std::get_if<UserInputAst::Clause>(&pair.second.node);
    if (inner == nullptr || inner->children.size() != 1) continue;
    // The child lives inside pair, so it is moved to a local before the assignment overwrites its
    // owner.
    OccurAst lifted = std::move(inner->children.front());
    pair = std::move(lifted);
  }
  clause->children = std::move(kept);
  return tree;
}

}  // namespace scrivel::query_grammar
