/*
 * Gives the query tree its value behaviour: deep copies, structural equality, a matching hash, a
 * text rendering and the filling in of default fields. Hashing and rendering each walk the tree
 * recursively, passing one accumulator down through clauses and boosts until a leaf function
 * dispatches on the leaf's kind. Equality and hashing have to agree, so both reduce a boost factor
 * through the same canonical form. A new member or leaf kind has to be added to the hash and the
 * rendering by hand.
 */
#include "scrivel/query_grammar/user_input_ast.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "scrivel/common/debug_text.h"

namespace scrivel::query_grammar {
namespace {

// FNV-1a over the structural byte form: variant indexes and lengths as 8
// bytes little-endian, optional values behind an 8-byte present flag,
// strings terminated by 0xFF.
class Fnv1a {
 public:
  // The xor comes before the multiplication, as FNV-1a requires; the other order is plain FNV-1
  // and gives different values. The product wraps modulo 2^64.
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      state_ ^= p[i];
      state_ *= 0x100000001b3ULL;
    }
  }
  void u8(std::uint8_t v) { bytes(&v, 1); }
  // Shifting out the low byte first makes the result independent of the host's byte order: 1 is
  // fed as 01 00 00 00.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // 0xFF does not occur in valid UTF-8, so it marks the end without ambiguity: "ab", "c" and "a",
  // "bc" feed different bytes.
  void str(const std::string& s) {
    bytes(s.data(), s.size());
    u8(0xFF);
  }
  // The flag keeps an absent string apart from an empty one, which feeds a flag of 1 and then the
  // terminator.
  void opt_str(const std::optional<std::string>& s) {
    u64(s ? 1 : 0);
    if (s) str(*s);
  }
  std::uint64_t value() const { return state_; }

 private:
  // The standard 64-bit FNV offset basis, and so the result when nothing is fed.
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// The factor's bits with NaN made canonical and -0.0 made +0.0, so that the
// hash agrees with the ordered-float equality.
std::uint64_t canonical_bits(double factor) {
  if (std::isnan(factor)) return 0x7FF8000000000000ULL;
  if (factor == 0.0) return 0;
  // For the values left, equal numbers have equal bits, so callers may compare the bits instead of
  // the doubles.
  return std::bit_cast<std::uint64_t>(factor);
}

// The text is skipped for an unbounded bound, where it is empty by convention; the kind alone
// identifies it.
void hash_bound(Fnv1a& h, const UserInputBound& bound) {
  h.u64(static_cast<std::uint64_t>(bound.kind));
  if (bound.kind != UserInputBound::Kind::Unbounded) h.str(bound.text);
}

// Feeds the variant index first, so a range and a regex on the same field start differently. All
// has no branch and adds just its index; a new kind without a branch would compile and do the
// same, leaving its members out of the hash. Reordering the variant changes the hashes.
void hash_leaf(Fnv1a& h, const UserInputLeaf& leaf) {
  h.u64(leaf.value.index());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          h.opt_str(v.field_name);
          h.str(v.phrase);
          h.u64(static_cast<std::uint64_t>(v.delimiter));
          // Slop takes four bytes and the prefix flag one, unlike the eight-byte values around
          // them. These widths are part of the byte form that the tests pin.
          h.u32(v.slop);
          h.u8(v.prefix ? 1 : 0);
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Range>) {
          h.opt_str(v.field);
          hash_bound(h, v.lower);
          hash_bound(h, v.upper);
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Set>) {
          h.opt_str(v.field);
          h.u64(v.elements.size());
          for (const std::string& e : v.elements) h.str(e);
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
          // The field is mandatory here, so no present flag goes before it.
          h.str(v.field);
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Regex>) {
          h.opt_str(v.field);
          h.str(v.pattern);
        }
      },
      leaf.value);
}

// Child order counts, and so does each child's occur. A child without an occur feeds 0, and one
// with an occur feeds 1 and then its value, so none cannot be confused with an occur whose value
// is 0.
void hash_ast(Fnv1a& h, const UserInputAst& ast) {
  h.u64(ast.node.index());
  if (const auto* clause = std::get_if<UserInputAst::Clause>(&ast.node)) {
    h.u64(clause->children.size());
    for (const auto& [occur, child] : clause->children) {
      h.u64(occur ? 1 : 0);
      if (occur) h.u64(static_cast<std::uint64_t>(*occur));
      hash_ast(h, child);
    }
  } else if (const auto* boost = std::get_if<UserInputAst::Boost>(&ast.node)) {
    // The inner tree goes in before the factor; swapping the two would change every boost's hash.
    hash_ast(h, *boost->inner);
    h.u64(canonical_bits(boost->factor));
  } else {
    hash_leaf(h, std::get<UserInputAst::Leaf>(ast.node).leaf);
  }
}

// Without a precision, std::to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 2.0 gives "2" and 2.5 gives "2.5". Such text is at most 24 characters long,
// so the buffer cannot run out and the error code is not checked.
std::string format_factor(double factor) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, factor);
  return std::string(buf, r.ptr);
}

std::string debug_field(const std::optional<std::string>& field) { return field ? *field : std::string("none"); }

std::string debug_bound(const UserInputBound& bound) {
  switch (bound.kind) {
    case UserInputBound::Kind::Inclusive:
      return "Inclusive(" + common::debug_quoted(bound.text) + ")";
    case UserInputBound::Kind::Exclusive:
      return "Exclusive(" + common::debug_quoted(bound.text) + ")";
    case UserInputBound::Kind::Unbounded:
      break;
  }
  return "Unbounded";
}

// A literal without a field prints no field at all, whereas ranges, sets and regexes print "none".
// A phrase "a b" in single quotes on title with slop 2 gives title:"a b"/sq~2.
void debug_leaf(const UserInputLeaf& leaf, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          if (v.field_name) out += *v.field_name + ":";
          out += common::debug_quoted(v.phrase);
          if (v.delimiter == Delimiter::SingleQuotes) out += "/sq";
          if (v.delimiter == Delimiter::DoubleQuotes) out += "/dq";
          if (v.slop != 0) {
            // Appended in two steps: g++ 12 warns falsely (-Wrestrict) on
            // a literal plus a temporary string here.
            out += '~';
            out += std::to_string(v.slop);
          }
          if (v.prefix) out += "*";
        } else if constexpr (std::is_same_v<T, UserInputLeaf::All>) {
          out += "All";
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Range>) {
          out += "Range(" + debug_field(v.field) + ", " + debug_bound(v.lower) + ", " + debug_bound(v.upper) + ")";
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Set>) {
          out += "Set(" + debug_field(v.field) + ", [";
          for (std::size_t i = 0; i < v.elements.size(); ++i) {
            if (i > 0) out += ", ";
            out += common::debug_quoted(v.elements[i]);
          }
          out += "])";
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
          out += "Exists(" + v.field + ")";
        } else {
          // This branch takes whatever is left, which is Regex now. A new kind without a pattern
          // member would fail to compile here.
          out += "Regex(" + debug_field(v.field) + ", " + common::debug_quoted(v.pattern) + ")";
        }
      },
      leaf.value);
}

void debug_ast(const UserInputAst& ast, std::string& out) {
  if (const auto* clause = std::get_if<UserInputAst::Clause>(&ast.node)) {
    out += "Clause[";
    bool first = true;
    for (const auto& [occur, child] : clause->children) {
      if (!first) out += ", ";
      first = false;
      out += "(";
      out += occur ? occur_name(*occur) : std::string_view("none");
      out += ", ";
      debug_ast(child, out);
      out += ")";
    }
    out += "]";
  } else if (const auto* boost = std::get_if<UserInputAst::Boost>(&ast.node)) {
    out += "Boost(";
    debug_ast(*boost->inner, out);
    out += ", " + format_factor(boost->factor) + ")";
  } else {
    debug_leaf(std::get<UserInputAst::Leaf>(ast.node).leaf, out);
  }
}

}  // namespace

// Works on an expiring leaf: it changes the leaf in place and moves it out. An absent field
// overwrites one already set, unlike set_default_field.
UserInputLeaf UserInputLeaf::set_field(std::optional<std::string> field) && {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          v.field_name = std::move(field);
        } else if constexpr (std::is_same_v<T, Exists>) {
          // value() throws std::bad_optional_access when no field is given, so Exists cannot end
          // up with a made-up name.
          v.field = std::move(field).value();
        } else if constexpr (!std::is_same_v<T, All>) {
          v.field = std::move(field);
        }
      },
      value);
  // The leaf is not a local variable, so without std::move this would copy it.
  return std::move(*this);
}

void UserInputLeaf::set_default_field(const std::string& field) {
  // All is replaced before the visit because assigning to the variant inside std::visit would
  // destroy the alternative being visited.
  if (std::holds_alternative<All>(value)) {
    value = Exists{field};
    return;
  }
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          // A field already present wins, so in title:(a other:b) the second term keeps "other". A
          // second call with another name therefore changes nothing.
          if (!v.field_name) v.field_name = field;
        } else if constexpr (std::is_same_v<T, Range> || std::is_same_v<T, Set> || std::is_same_v<T, Regex>) {
          if (!v.field) v.field = field;
        }
      },
      value);
}

// The inner tree lives on the heap because a UserInputAst can itself hold a Boost, and a type
// cannot contain itself by value.
UserInputAst::Boost::Boost(UserInputAst inner_tree, double factor_value)
    : inner(std::make_unique<UserInputAst>(std::move(inner_tree))), factor(factor_value) {}

// Copies the whole inner tree. The source must not have been moved from, since a move leaves its
// pointer null.
UserInputAst::Boost::Boost(const Boost& other)
    : inner(std::make_unique<UserInputAst>(*other.inner)), factor(other.factor) {}

UserInputAst::Boost& UserInputAst::Boost::operator=(const Boost& other) {
  if (this != &other) {
    // The new copy is complete before the old tree is released, so if copying throws, this boost
    // is unchanged.
    inner = std::make_unique<UserInputAst>(*other.inner);
    factor = other.factor;
  }
  return *this;
}

UserInputAst::Boost::~Boost() = default;

// Compares occur and tree pair by pair, so the same children in another order are not equal.
bool operator==(const UserInputAst::Clause& a, const UserInputAst::Clause& b) { return a.children == b.children; }

// Compares canonical bits because == on doubles would make a NaN boost unequal to its own copy.
// The cheap factor check runs before the tree comparison.
bool operator==(const UserInputAst::Boost& a, const UserInputAst::Boost& b) {
  return canonical_bits(a.factor) == canonical_bits(b.factor) && *a.inner == *b.inner;
}

UserInputAst UserInputAst::unary(UserInputAst tree, Occur occur) {
  Clause clause;
  clause.children.emplace_back(occur, std::move(tree));
  return clause;
}

void UserInputAst::set_default_field(const std::string& field) {
  if (auto* clause = std::get_if<Clause>(&node)) {
    // Only the trees are changed; the occurs stay as they were.
    for (auto& child : clause->children) child.second.set_default_field(field);
  } else if (auto* boost = std::get_if<Boost>(&node)) {
    boost->inner->set_default_field(field);
  } else {
    std::get<Leaf>(node).leaf.set_default_field(field);
  }
}

std::uint64_t UserInputAst::hash_value() const {
  Fnv1a h;
  hash_ast(h, *this);
  return h.value();
}

std::string UserInputAst::debug() const {
  std::string out;
  debug_ast(*this, out);
  return out;
}

}  // namespace scrivel::query_grammar
