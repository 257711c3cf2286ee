/*
 * Turns a regex pattern into a Hir tree by recursive descent: alternation calls concatenation,
 * which reads atoms and wraps the latest one in place when a repetition follows, and groups call
 * alternation again. The methods share one byte position and the current flags; flags act while
 * text is read, so case folding, negation and set operations are already applied in the ranges
 * that reach the tree. Depths are passed down and the deepest nesting is passed back up, so that
 * groups, classes and stacked repetitions all meet NEST_LIMIT. Faults in the pattern leave as
 * Syntax errors that carry a byte offset.
 */
#include "scrivel/fst/regex/parser.h"

#include <algorithm>
#include <string>

#include "scrivel/fst/regex/error.h"
#include "scrivel/fst/regex/unicode.h"

namespace scrivel::fst::regex {
namespace {

// The switches in force at the current position. parse_group saves and restores the whole struct,
// so a new field is scoped without further code, but it needs a letter in parse_group's flag
// chain.
struct Flags {
  bool case_insensitive = false;  // i
  bool multi_line = false;        // m
  bool dot_all = false;           // s
  bool swap_greed = false;        // U
  bool unicode = true;            // u
  bool verbose = false;           // x
  bool crlf = false;              // R
};

bool is_ascii_alnum(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One instance parses one pattern once, since pos_ is set to 0 only on construction. It views the
// pattern, whose bytes must stay alive during the parse. pos_ never passes the end, which the
// substr call in at() relies on.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  Hir parse() {
    int max_depth = 0;
    Hir h = parse_alternation(0, &max_depth);
    if (!eof()) fail("unopened group");  // only a ')' stops the top level early
    return h;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { fail_at(pos_, what); }
  // `at` lets callers point to the opening of a construct, such as a '(' that has no partner,
  // rather than to where reading stopped. Offsets count bytes, not characters.
  [[noreturn]] void fail_at(std::size_t at, const std::string& what) const {
    throw Error::syntax("regex parse error at offset " + std::to_string(at) + ": " + what);
  }

  bool eof() const { return pos_ >= p_.size(); }

  // The scalar value at the current position and its UTF-8 length.
  std::uint32_t peek(std::size_t* len = nullptr) const {
    const auto b = static_cast<std::uint8_t>(p_[pos_]);
    // The lead byte gives the length; a continuation byte (0x80 to 0xBF) gives 0 and is refused.
    // The mask then drops the length bits: for 0xC3 0xA9, n is 2, the mask 0x1F leaves 3, and (3
    // << 6) | 0x29 is 0xE9.
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || pos_ + n > p_.size()) fail("pattern is not valid UTF-8");
    std::uint32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<std::uint8_t>(p_[pos_ + k]);
      if ((cb & 0xC0) != 0x80) fail("pattern is not valid UTF-8");
      c = (c << 6) | (cb & 0x3F);
    }
    if (len) *len = n;
    return c;
  }
  std::uint32_t next_char() {
    std::size_t n = 0;
    const std::uint32_t c = peek(&n);
    pos_ += n;
    return c;
  }
  bool at(char c) const { return !eof() && p_[pos_] == c; }
  bool at(std::string_view s) const { return p_.substr(pos_, s.size()) == s; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }

  // In verbose mode, blanks and # comments between items are ignored.
  void skip_verbose() {
    if (!flags_.verbose) return;
    while (!eof()) {
      const char c = p_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!eof() && p_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // `depth` is the number of groups around; *max_depth gets the deepest
  // nesting (groups and repetitions) of any item.
  Hir parse_alternation(int depth, int* max_depth) {
    std::vector<Hir> alts;
    *max_depth = depth;
    alts.push_back(parse_concat(depth, max_depth));
    while (eat('|')) alts.push_back(parse_concat(depth, max_depth));
    if (alts.size() == 1) return std::move(alts[0]);
    Hir h;
    h.kind = Hir::Kind::Alternation;
    h.subs = std::move(alts);
    return h;
  }

  Hir parse_concat(int depth, int* max_depth) {
    std::vector<Hir> items;
    // Runs parallel to items: the depth reached inside each item, which a repetition after it
    // raises by one.
    std::vector<int> item_depths;
    for (;;) {
      skip_verbose();
      if (eof() || at('|') || at(')')) break;
      const std::size_t start = pos_;
      const char c = p_[pos_];
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        // A bare (?i) leaves an Empty item behind, so items.empty() alone would let (?i)* repeat
        // it.
        if (items.empty() || last_was_flags_) fail("repetition operator missing expression");
        apply_repetition(&items.back(), &item_depths.back());
        *max_depth = std::max(*max_depth, item_depths.back());
        continue;
      }
      last_was_flags_ = false;
      int item_depth = depth;
      Hir atom = parse_atom(depth, &item_depth);
      if (pos_ == start) fail("unexpected character");
      items.push_back(std::move(atom));
      item_depths.push_back(item_depth);
      *max_depth = std::max(*max_depth, item_depth);
    }
    // Cleared so that a group ending in bare flags, such as (a(?i)), can still be repeated by its
    // parent.
    last_was_flags_ = false;
    if (items.empty()) return Hir{};
    if (items.size() == 1) return std::move(items[0]);
    Hir h;
    h.kind = Hir::Kind::Concat;
    h.subs = std::move(items);
    return h;
  }

  // Wraps *item in a Repetition. The bounds come out as 0 and none for *, 1 and none for +, 0 and
  // 1 for ?, 3 and 3 for {3}, 3 and none for {3,}; {,3} is refused because parse_decimal needs a
  // digit.
  void apply_repetition(Hir* item, int* item_depth) {
    const std::size_t start = pos_;
    std::uint32_t min = 0;
    std::optional<std::uint32_t> max;
    const char op = p_[pos_++];
    if (op == '*') {
    } else if (op == '+') {
      min = 1;
    } else if (op == '?') {
      max = 1;
    } else {
      skip_verbose();
      min = parse_decimal();
      skip_verbose();
      if (eat(',')) {
        skip_verbose();
        if (!at('}')) max = parse_decimal();
      } else {
        max = min;
      }
      skip_verbose();
      if (!eat('}')) fail_at(start, "unclosed counted repetition");
      if (max && *max < min) fail_at(start, "invalid repetition count range, the start must be <= the end");
    }
    bool greedy = true;
    if (eat('?')) greedy = false;
    if (flags_.swap_greed) greedy = !greedy;
    *item_depth += 1;
    // Stacked operators such as a**** nest without brackets, so the limit is applied here as well
    // as in parse_group. For (a*)* the depth is 1 for a, 2 for a* and 3 for the outer star.
    if (*item_depth > NEST_LIMIT) {
      fail_at(start, "exceeds the nesting limit of " + std::to_string(NEST_LIMIT));
    }
    Hir rep;
    rep.kind = Hir::Kind::Repetition;
    rep.min = min;
    rep.max = max;
    rep.greedy = greedy;
    rep.subs.push_back(std::move(*item));
    *item = std::move(rep);
  }

  std::uint32_t parse_decimal() {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (!eof() && p_[pos_] >= '0' && p_[pos_] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(p_[pos_] - '0');
      // Checked at every digit, so v is at most UINT32_MAX before the next multiplication and
      // cannot overflow 64 bits.
      if (v > UINT32_MAX) fail_at(start, "decimal literal is too large");
      ++pos_;
    }
    if (pos_ == start) fail_at(start, "decimal literal expected");
    return static_cast<std::uint32_t>(v);
  }

  // Called with *item_depth equal to depth; only parse_group changes it. Repetition operators, '|'
  // and ')' do not arrive here, since parse_concat handles them first, while a stray ']' or '}' is
  // read as a plain character.
  Hir parse_atom(int depth, int* item_depth) {
    const char c = p_[pos_];
    switch (c) {
      case '(':
        return parse_group(depth, item_depth);
      case '[': {
        const Ranges r = parse_class(depth + 1);
        return make_class(r);
      }
      case '.': {
        ++pos_;
        Ranges r = {{0, MAX_SCALAR}};
        if (!flags_.dot_all) {
          r = difference(r, flags_.crlf ? Ranges{{'\n', '\n'}, {'\r', '\r'}} : Ranges{{'\n', '\n'}});
        }
        return make_class(r);
      }
      case '^':
      case '$':
        ++pos_;
        return look();
      case '\\':
        return parse_escape_atom();
      default:
        return literal(next_char());
    }
  }

  // Assertions all give the same node: ^, $, \b and the others cannot be told apart in the tree.
  static Hir look() {
    Hir h;
    h.kind = Hir::Kind::Look;
    return h;
  }

  Hir literal(std::uint32_t ch) {
    if (flags_.case_insensitive) {
      const Ranges one = {{ch, ch}};
      const Ranges folded = flags_.unicode ? case_fold(one) : ascii_case_fold(one);
      // A character with case variants becomes a class, since a Literal holds a single spelling:
      // with i, 'a' gives a class of 'A' and 'a', while '1' folds to itself and stays a Literal.
      if (folded.size() > 1 || folded[0].first != folded[0].second) return make_class(folded);
    }
    Hir h;
    h.kind = Hir::Kind::Literal;
    append_utf8(&h.bytes, ch);
    return h;
  }

  // A class already case-folded as the flags ask; negation happened before.
  Hir make_class(const Ranges& r) {
    Hir h;
    // Ranges are kept sorted, so the last upper bound is the highest value and the byte check
    // below needs to look at nothing else. With Unicode mode off, [a-z] passes that check, while
    // [^a] reaches 0xFF and is refused.
    h.ranges = canonical(r);
    if (flags_.unicode) {
      h.kind = Hir::Kind::Class;
      return h;
    }
    // Without Unicode mode a class is a set of bytes; a byte above 0x7F
    // alone is not UTF-8.
    if (!h.ranges.empty() && h.ranges.back().second > 0x7F) {
      fail("pattern can match invalid UTF-8");
    }
    h.kind = Hir::Kind::ByteClass;
    return h;
  }

  // Reads plain groups, named groups, (?flags:...) and (?flags). The last has no body and returns
  // early with an Empty node, keeping its flag changes; the others restore flags_ at the closing
  // parenthesis.
  Hir parse_group(int depth, int* item_depth) {
    const std::size_t open = pos_;
    ++pos_;  // '('
    if (depth + 1 > NEST_LIMIT) fail_at(open, "exceeds the nesting limit of " + std::to_string(NEST_LIMIT));
    // Copied before the flag letters are read, so the restore after the body undoes both (?i:...)
    // itself and bare flags set inside the group: in (a(?i)b)c only b ignores case.
    const Flags saved = flags_;
    bool capture = true;
    if (eat('?')) {
      if (at("P<") || at('<')) {
        pos_ += at('P') ? 2 : 1;
        const std::size_t name_start = pos_;
        while (!eof() && p_[pos_] != '>') {
          const char n = p_[pos_];
          const bool ok = is_ascii_alnum(static_cast<unsigned char>(n)) || n == '_' ||
                          n == '.' || n == '[' || n == ']';
          if (!ok) fail("invalid capture group character");
          ++pos_;
        }
        if (eof()) fail_at(open, "unclosed capture group name");
        if (pos_ == name_start) fail("empty capture group name");
        ++pos_;  // '>'
      } else {
        // Flags: (?flags) changes them until the enclosing group ends;
        // (?flags:...) only inside.
        bool negate = false;
        bool any = false;
        for (;;) {
          if (eof()) fail_at(open, "unclosed group");
          const char f = p_[pos_++];
          if (f == ')') {
            if (negate && !any) fail("expected flag after '-'");
            last_was_flags_ = true;
            return Hir{};
          }
          if (f == ':') {
            if (negate && !any) fail("expected flag after '-'");
            capture = false;
            break;
          }
          if (f == '-') {
            if (negate) fail("repeated negation");
            negate = true;
            any = false;
            continue;
          }
          bool* flag = f == 'i'   ? &flags_.case_insensitive
                       : f == 'm' ? &flags_.multi_line
                       : f == 's' ? &flags_.dot_all
                       : f == 'U' ? &flags_.swap_greed
                       : f == 'u' ? &flags_.unicode
                       : f == 'x' ? &flags_.verbose
                       : f == 'R' ? &flags_.crlf
                                  : nullptr;
          if (!flag) fail_at(pos_ - 1, "unrecognized flag");
          *flag = !negate;
          any = true;
        }
      }
    }
    int inner_depth = 0;
    Hir inner = parse_alternation(depth + 1, &inner_depth);
    if (!eat(')')) fail_at(open, "unclosed group");
    flags_ = saved;
    *item_depth = inner_depth;
    // The inner tree is a single item for the caller, so (?:ab)* repeats the whole of ab without
    // needing a node of its own.
    if (!capture) return inner;
    Hir h;
    h.kind = Hir::Kind::Capture;
    h.subs.push_back(std::move(inner));
    return h;
  }

  // A bracketed class, negation and case folding applied.
  Ranges parse_class(int depth) {
    const std::size_t open = pos_;
    if (depth > NEST_LIMIT) fail_at(open, "exceeds the nesting limit of " + std::to_string(NEST_LIMIT));
    ++pos_;  // '['
    const bool negated = eat('^');
    Ranges result;   // what the set operations so far gave
    Ranges current;  // the union being read
    char pending_op = 0;
    bool have_result = false;
    bool first = true;
    // Joins the union just read to result. Operators have equal precedence and run left to right:
    // [a-z&&b-y--c] first gives b to y, then b and d to y. pending_op is the operator that came
    // before current, so this must run before pending_op is replaced.
    auto close_operand = [&]() {
      if (!have_result) {
        result = current;
        have_result = true;
      } else if (pending_op == '&') {
        result = intersect(result, current);
      } else if (pending_op == '-') {
        result = difference(result, current);
      } else if (pending_op == '~') {
        result = symmetric_difference(result, current);
      }
      current.clear();
    };
    for (;;) {
      skip_verbose();
      if (eof()) fail_at(open, "unclosed character class");
      // A ']' in first place is a plain member, so []a] holds ']' and 'a'. The same goes for
      // [^]a], as the '^' was taken before the loop.
      if (at(']') && !first) {
        ++pos_;
        break;
      }
      if (!first && (at("&&") || at("--") || at("~~"))) {
        close_operand();
        pending_op = p_[pos_];
        pos_ += 2;
        continue;
      }
      first = false;
      if (at("[:")) {
        if (std::optional<Ranges> named = parse_ascii_class()) {
          current = union_of(current, *named);
          continue;
        }
      }
      if (at('[')) {
        current = union_of(current, parse_class(depth + 1));
        continue;
      }
      std::optional<std::uint32_t> lo;
      Ranges set;
      parse_class_item(&lo, &set);
      // Only a single character can start a range. After \d the '-' is read on the next round as a
      // plain character, so [\d-z] holds the digits, '-' and 'z'.
      if (!lo) {
        current = union_of(current, set);
        continue;
      }
      skip_verbose();
      // A '-' right before ']' is a plain character, as in [a-], and '--' is left for the
      // difference operator.
      if (at('-') && !at("--") && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        const std::size_t dash = pos_;
        ++pos_;
        skip_verbose();
        std::optional<std::uint32_t> hi;
        Ranges hi_set;
        parse_class_item(&hi, &hi_set);
        if (!hi) fail_at(dash, "invalid range boundary, must be a literal");
        if (*hi < *lo) fail_at(dash, "invalid range, the start must be <= the end");
        current = union_of(current, {{*lo, *hi}});
      } else {
        current = union_of(current, {{*lo, *lo}});
      }
    }
    // Joins in the last operand. The result may be empty, as for [a&&b], which is not an error
    // here.
    close_operand();
    Ranges r = result;
    // Folding comes before negation so that [^a] with i leaves out both 'a' and 'A'; folding the
    // complement would bring 'a' back, because 'A' is in it.
    if (flags_.case_insensitive) r = flags_.unicode ? case_fold(r) : ascii_case_fold(r);
    if (negated) r = negate(r, flags_.unicode ? MAX_SCALAR : 0xFF);
    return r;
  }

  // [:name:] or [:^name:]; none (position unchanged) when it is not one.
  std::optional<Ranges> parse_ascii_class() {
    const std::size_t start = pos_;
    pos_ += 2;
    const bool neg = eat('^');
    const std::size_t name_start = pos_;
    while (!eof() && p_[pos_] >= 'a' && p_[pos_] <= 'z') ++pos_;
    const std::string_view name = p_.substr(name_start, pos_ - name_start);
    if (!at(":]")) {
      pos_ = start;
      return std::nullopt;
    }
    std::optional<Ranges> r = ascii_class(name);
    // The closing ':]' shows that a named class was meant, so an unknown name is an error instead
    // of being read again as a nested class.
    if (!r) fail_at(start, "invalid ASCII class name");
    pos_ += 2;
    return neg ? negate(*r, flags_.unicode ? MAX_SCALAR : 0xFF) : *r;
  }

  // One item inside brackets: a single character (in *ch) or a class (in *set).
  void parse_class_item(std::optional<std::uint32_t>* ch, Ranges* set) {
    if (eof()) fail("unclosed character class");
    if (!at('\\')) {
      *ch = next_char();
      return;
    }
    const std::size_t start = pos_;
    ++pos_;
    if (eof()) fail_at(start, "incomplete escape sequence");
    // Tried before the character escapes, which would refuse \d as an unknown letter.
    if (std::optional<Ranges> cls = parse_class_escape()) {
      *set = *cls;
      return;
    }
    const std::optional<std::uint32_t> c = parse_char_escape(start);
    if (!c) fail_at(start, "assertions are not allowed in a character class");
    *ch = *c;
  }

  Hir parse_escape_atom() {
    const std::size_t start = pos_;
    ++pos_;
    if (eof()) fail_at(start, "incomplete escape sequence");
    if (std::optional<Ranges> cls = parse_class_escape()) {
      Ranges r = *cls;
      if (flags_.case_insensitive) r = flags_.unicode ? case_fold(r) : ascii_case_fold(r);
      return make_class(r);
    }
    const std::optional<std::uint32_t> c = parse_char_escape(start);
    if (!c) return look();
    if (!flags_.unicode && *c > 0x7F) fail_at(start, "pattern can match invalid UTF-8");
    return literal(*c);
  }

  // \d \D \s \S \w \W \p.. \P..; none (position unchanged) for other escapes.
  std::optional<Ranges> parse_class_escape() {
    const char c = p_[pos_];
    const bool upper = c == 'D' || c == 'S' || c == 'W' || c == 'P';
    const std::uint32_t top = flags_.unicode ? MAX_SCALAR : 0xFF;
    Ranges r;
    // Setting bit 0x20 maps 'D' to 'd' and leaves 'd' alone, so both cases share a branch and
    // `upper` decides on the negation at the end.
    const char lower = static_cast<char>(c | 0x20);
    if (lower == 'd' || lower == 's' || lower == 'w') {
      ++pos_;
      r = perl_class(lower == 'd' ? Perl::Digit : lower == 's' ? Perl::Space : Perl::Word,
                     flags_.unicode);
    } else if (lower == 'p') {
      const std::size_t start = pos_ - 1;
      if (!flags_.unicode) fail_at(start, "Unicode not allowed here");
      ++pos_;
      if (eof()) fail_at(start, "incomplete escape sequence");
      std::string name;
      if (eat('{')) {
        const std::size_t name_start = pos_;
        while (!eof() && p_[pos_] != '}') ++pos_;
        if (eof()) fail_at(start, "unclosed Unicode class");
        name = std::string(p_.substr(name_start, pos_ - name_start));
        ++pos_;
      } else {
        std::size_t n = 0;
        const std::uint32_t one = peek(&n);
        pos_ += n;
        // \pL is looked up as L, just as \p{L} is. A non-ASCII character does not fit in one byte,
        // so '?' takes its place in the lookup.
        name = std::string(1, static_cast<char>(one < 0x80 ? one : '?'));
      }
      bool neg = false;
      if (!name.empty() && name[0] == '^') {
        neg = true;
        name.erase(0, 1);
      }
      std::optional<Ranges> prop = unicode_property(name);
      if (!prop) fail_at(start, "Unicode property not found");
      r = neg ? negate(*prop) : *prop;
    } else {
      return std::nullopt;
    }
    return upper ? negate(r, top) : r;
  }

  // A character escape's scalar value, or none for an assertion (\b \B \A
  // \z \< \>). `start` is the position of the backslash.
  std::optional<std::uint32_t> parse_char_escape(std::size_t start) {
    const std::uint32_t c = next_char();
    switch (c) {
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'r':
        return '\r';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      case 'a':
        return 0x07;
      case 'x':
        return parse_hex(start, 2);
      case 'u':
        return parse_hex(start, 4);
      case 'U':
        return parse_hex(start, 8);
      // These must stay above the punctuation rule, which would turn \< and \> into plain
      // characters.
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case '<':
      case '>':
        return std::nullopt;
      default:
        break;
    }
    if (c >= '0' && c <= '9') fail_at(start, "backreferences are not supported");
    // Any ASCII punctuation may be escaped to stand for itself.
    if (c < 0x80 && c > ' ' && c != 0x7F && !is_ascii_alnum(c)) return c;
    fail_at(start, "unrecognized escape sequence");
  }

  std::uint32_t parse_hex(std::size_t start, int digits) {
    std::uint64_t v = 0;
    int n = 0;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (eat('{')) {
      while (!eof() && p_[pos_] != '}') {
        const int d = hex(p_[pos_]);
        if (d < 0 || n >= 8) fail_at(start, "invalid hexadecimal digit");
        v = v * 16 + static_cast<std::uint64_t>(d);
        ++n;
        ++pos_;
      }
      if (eof()) fail_at(start, "unclosed hexadecimal escape");
      ++pos_;
      if (n == 0) fail_at(start, "empty hexadecimal literal");
    } else {
      for (; n < digits; ++n) {
        if (eof()) fail_at(start, "incomplete escape sequence");
        const int d = hex(p_[pos_]);
        if (d < 0) fail_at(start, "invalid hexadecimal digit");
        v = v * 16 + static_cast<std::uint64_t>(d);
        ++pos_;
      }
    }
    if (v > MAX_SCALAR || (v >= 0xD800 && v <= 0xDFFF)) {
      fail_at(start, "hexadecimal literal is not a Unicode scalar value");
    }
    return static_cast<std::uint32_t>(v);
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  Flags flags_;
  bool last_was_flags_ = false;  // the last item was a bare (?flags)
};

}  // namespace

Hir parse(std::string_view pattern) { return Parser(pattern).parse(); }

}  // namespace scrivel::fst::regex
