/*
 * Checks the regex automaton from pattern text to key lookup. Tables of patterns are built into
 * Regex objects and stepped over whole keys, or are expected to throw an Error of a given kind.
 * Further tests pin the limits at their exact boundary, the behaviour of classes that hold no
 * character, and the debug listing. The last one lets a Regex steer an FST search and compares the
 * result with matching each key directly.
 */
#include "scrivel/fst/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/fst/fst.h"

namespace scrivel::fst::regex {
namespace {

TEST(Regex, MatchesWholeKeysOnly) {
  struct Case {
    const char* pattern;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  // Each no-list holds near misses. In "a(?i)b|c" the flag stays on into the second alternative,
  // so "C" matches, but the "a" before it stays case-sensitive, so "Ab" does not. "(?i)k" also
  // takes U+212A, the Kelvin sign, which folds to k. A dot or negated class takes one whole
  // character, however many bytes it has, so "[^a]" refuses "bb".
  const std::vector<Case> cases = {
      {"abc", {"abc"}, {"", "ab", "abcd", "xabc"}},
      {"a.c", {"abc", "a\u00e9c", "a\u4e2dc", "a\U0001F600c", "aac"}, {"a\nc", "ac", "abbc"}},
      {"(?s)a.c", {"a\nc"}, {"ac"}},
      {"[a-c]+", {"a", "cab"}, {"", "d", "abd"}},
      {"[a-c]*", {"", "a", "ccc"}, {"x"}},
      {"a|b", {"a", "b"}, {"", "ab", "c"}},
      {"[ab]", {"a", "b"}, {"", "ab", "c"}},
      {"", {""}, {"a"}},
      {"a{2,3}", {"aa", "aaa"}, {"a", "aaaa"}},
      {"a{2}", {"aa"}, {"a", "aaa"}},
      {"a{2,}", {"aa", "aaaaa"}, {"a"}},
      {"(ab)?c", {"c", "abc"}, {"ab", "ababc"}},
      {"(?:ab|cd)+", {"ab", "cdab"}, {"", "abc"}},
      {"(?P<x>a)(?<y>b)", {"ab"}, {"a"}},
      {"[^a]", {"b", "\u00e9"}, {"a", "", "bb"}},
      {"[]a]", {"]", "a"}, {"b"}},
      {"[a-]", {"a", "-"}, {"b"}},
      {"[[:digit:]x]", {"5", "x"}, {"a"}},
      {"[a-z&&[^aeiou]]", {"b", "z"}, {"a", "e"}},
      {"[a-z--[b-y]]", {"a", "z"}, {"b"}},
      {"[a-c~~b-d]", {"a", "d"}, {"b", "c"}},
      {"\\d+", {"123", "\u0663"}, {"a", ""}},
      {"\\w", {"a", "_", "\u00e9"}, {"-", " "}},
      {"\\S\\s", {"a ", "a\t"}, {"ab"}},
      {"\\p{Greek}+", {"\u03b1\u03b2"}, {"a"}},
      {"\\pL", {"a", "\u00e9"}, {"1"}},
      {"\\P{L}", {"1"}, {"a"}},
      {"(?i)abc", {"abc", "ABC", "aBc"}, {"abd"}},
      {"(?i)k", {"k", "K", "\u212a"}, {"x"}},
      {"(?i:a)b", {"ab", "Ab"}, {"aB"}},
      {"(?i)[a-c]", {"B", "c"}, {"d"}},
      {"(?i)[^a]", {"b"}, {"a", "A"}},
      {"[[:^alpha:]]", {"1", "\u00e9"}, {"a"}},
      {"a(?i)b|c", {"ab", "aB", "C", "c"}, {"Ab"}},
      {"\\x41\\u{42}\\x{1F600}", {"AB\U0001F600"}, {"AB"}},
      {"\\.\\*\\n", {".*\n"}, {"a*\n"}},
      {"(?x) a b # comment\n c", {"abc"}, {"a b c"}},
      {"\u00e9+", {"\u00e9\u00e9"}, {"e"}},
  };
  for (const Case& c : cases) {
    const Regex re(c.pattern);
    for (const std::string& k : c.yes) EXPECT_TRUE(re.matches(k)) << c.pattern << " ~ " << k;
    for (const std::string& k : c.no) EXPECT_FALSE(re.matches(k)) << c.pattern << " !~ " << k;
  }
}

TEST(Regex, Errors) {
  struct Case {
    std::string pattern;
    ErrorKind kind;
    const char* message;  // null: any text
  };
  // The two size cases sit just past their limits. "[a-z]{1000}" needs a state after each of 0 to
  // 1000 characters, which makes 1001. "a{436907}" needs one Range per repetition, while 10485760
  // / 24 allows 436906.
  const std::vector<Case> cases = {
      {"^a", ErrorKind::NoEmpty, "Empty match operators are not allowed (hopefully temporary)."},
      {"a$", ErrorKind::NoEmpty, nullptr},
      {"\\ba", ErrorKind::NoEmpty, nullptr},
      {"a+?", ErrorKind::NoLazy, "Lazy reptition operators such as '+?' are not allowed."},
      {"(?U)a+", ErrorKind::NoLazy, nullptr},
      {"(?-u)[a-c]", ErrorKind::NoBytes, "Byte literals are not allowed."},
      {"(?-u)\\w", ErrorKind::NoBytes, nullptr},
      {"(?-u)\\xFF", ErrorKind::Syntax, nullptr},
      {"(?-u)[^a]", ErrorKind::Syntax, nullptr},
      {"(abc", ErrorKind::Syntax, nullptr},
      {"abc)", ErrorKind::Syntax, nullptr},
      {"[abc", ErrorKind::Syntax, nullptr},
      {"*a", ErrorKind::Syntax, nullptr},
      {"a{3,2}", ErrorKind::Syntax, nullptr},
      {"a{2", ErrorKind::Syntax, nullptr},
      {"[z-a]", ErrorKind::Syntax, nullptr},
      {"\\1", ErrorKind::Syntax, nullptr},
      {"\\q", ErrorKind::Syntax, nullptr},
      {"\\p{NoSuchProperty}", ErrorKind::Syntax, nullptr},
      {"\\x{D800}", ErrorKind::Syntax, nullptr},
      {"(?z)", ErrorKind::Syntax, nullptr},
      {std::string(251, '(') + "a" + std::string(251, ')'), ErrorKind::Syntax, nullptr},
      {"a" + std::string(251, '*'), ErrorKind::Syntax, nullptr},
      {"[a-z]{1000}", ErrorKind::TooManyStates, "Compiled regex exceeds size limit of 1000 states"},
      {"a{436907}", ErrorKind::CompiledTooBig,
       "Compiled regex exceeds size limit of 10485760 bytes"},
      // Nested repetition doubles the program at each level; its automaton
      // would take seconds to build.
      {".+++++++++++++", ErrorKind::CompiledTooBig,
       "Compiled regex exceeds size limit of 10485760 bytes"},
  };
  // Only Error is caught, so an exception of another type, such as the compiler's logic_error,
  // fails the test instead of passing for a refusal.
  for (const Case& c : cases) {
    try {
      const Regex re(c.pattern);
      ADD_FAILURE() << c.pattern.substr(0, 40) << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.pattern.substr(0, 40) << ": " << e.what();
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.pattern.substr(0, 40);
      }
    }
  }
  // Just inside the limits.
  EXPECT_NO_THROW(Regex(".++++++"));
  // Depth 250 is the last one accepted; the table above has the same pattern at 251.
  EXPECT_NO_THROW(Regex(std::string(250, '(') + "a" + std::string(250, ')')));
  // The limit allows 240 / 24 = 10 instructions. Match is pushed after the last size check, so it
  // is not charged. Building the automaton takes 32 visits here, well under the 10 * 16 = 160
  // allowed.
  EXPECT_NO_THROW(Regex(240, "a{10}"));  // 10 instructions of 24 bytes, then Match
  try {
    // The eleventh Range is the first to exceed the 10 instructions allowed.
    const Regex re(240, "a{11}");
    ADD_FAILURE() << "a{11} within 240 bytes";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Compiled regex exceeds size limit of 240 bytes");
  }
}

TEST(Regex, EmptyClassMatchesNothing) {
  for (const char* p : {"[^\\x{0}-\\x{10FFFF}]", "a[a&&b]", "[a&&b]*c"}) {
    const Regex re(p);
    for (const char* k : {"", "a", "ab", "c"}) {
      // Of the twelve pairs only one is true: the star may repeat its empty class zero times,
      // which leaves "c" to match by itself.
      EXPECT_EQ(re.matches(k), std::string(p) == "[a&&b]*c" && std::string(k) == "c")
          << p << " on " << k;
    }
  }
  // With no usable instruction at the beginning, the automaton has no states at all, so start() is
  // already the absent state and accept() must pass it on without a table lookup.
  const Regex never("[a&&b]");
  EXPECT_FALSE(never.may_match(never.accept(never.start(), 'a')));
  EXPECT_FALSE(never.is_match(never.start()));
}

// State 0 lists 1 and 3 but not the Split at 0, because a state keeps only Range and Match
// instructions. Byte 61 reaches Match through the Jump at 2 and byte 62 reaches it directly, so
// both share state 1, whose star marks it as matching. Transitions to DEAD are not printed.
TEST(Regex, DebugText) {
  const Regex re("a|b");
  EXPECT_EQ(re.debug(),
            "Regex(\"a|b\")\n"
            "000 SPLIT 1, 3\n"
            "001 RANGE 61-61\n"
            "002 JUMP 4\n"
            "003 RANGE 62-62\n"
            "004 Match\n"
            "------------\n"
            "000  [1, 3]\n"
            "000   61 => 1\n"
            "000   62 => 1\n"
            "001* [4]\n");
}

TEST(Regex, DrivesAnFstStream) {
  std::vector<std::pair<std::string, std::uint64_t>> keys;
  for (const char* k : {"", "apple", "application", "apply", "banana", "band", "bandana", "can",
                        "zebra", "\u00e9t\u00e9"}) {
    keys.emplace_back(k, keys.size());
  }
  // The keys are listed in ascending byte order, with the accented one last because its first byte
  // is above "z". The comparison below depends on this, since it checks order as well as content.
  const Fst fst = Fst::from_iter(keys);
  for (const char* p : {"ap.*", "ban(d|an)a", "[a-c].{2}", "", ".*n.*", "\u00e9.\u00e9",
                        "x+", "(?i)BAND"}) {
    const Regex re(p);
    std::vector<std::string> want;
    // The expected keys come from the same automaton applied to each key in full, so a difference
    // points to how the search walks the FST, such as a branch dropped too early.
    for (const auto& [k, v] : keys) {
      if (re.matches(k)) want.push_back(k);
    }
    std::vector<std::string> got;
    auto s = fst.search(re).into_stream();
    while (auto item = s.next()) got.emplace_back(item->key.begin(), item->key.end());
    EXPECT_EQ(got, want) << p;
  }
  const Regex re("b.*");
  std::vector<std::string> got;
  // The pattern alone would also give "banana", which sorts before "band" and is cut by the lower
  // bound. That bound is inclusive, so "band" itself stays.
  auto s = fst.search(re).ge("band").lt("c").into_stream();
  while (auto item = s.next()) got.emplace_back(item->key.begin(), item->key.end());
  EXPECT_EQ(got, (std::vector<std::string>{"band", "bandana"}));
}

}  // namespace
}  // namespace scrivel::fst::regex
