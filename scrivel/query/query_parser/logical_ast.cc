/*
 * Builds, flattens and prints the logical tree. Simplifying works from the leaves upwards and
 * consumes the tree, while printing walks it read-only and needs the schema to turn field ids into
 * names. Both treat a node by its variant alternative, and a new alternative has to be handled in
 * each of them.
 */
#include "scrivel/query/query_parser/logical_ast.h"

#include <charconv>
#include <cmath>

#include "scrivel/common/debug_text.h"
#include "scrivel/schema/schema.h"

namespace scrivel::query::query_parser {
namespace {

// The 32-bit float machine epsilon, 2^-23.
constexpr float F32_EPSILON = 1.1920929e-7F;

std::string format_factor(float factor) {
  // The shortest text that reads back as the same float is written, so 2.0 prints as 2 and 32
  // characters are ample.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, factor);
  return std::string(buf, r.ptr);
}

std::string debug_bound(const TermBound& bound, const schema::Schema& schema) {
  switch (bound.kind) {
    case common::BoundKind::Included:
      // Included and excluded bounds must carry a term, since it is dereferenced without a check.
      return "included " + debug_term(*bound.term, schema);
    case common::BoundKind::Excluded:
      return "excluded " + debug_term(*bound.term, schema);
    case common::BoundKind::Unbounded:
      break;
  }
  return "unbounded";
}

std::string debug_literal(const LogicalLiteral& literal, const schema::Schema& schema) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, schema::Term>) {
          return "Term " + debug_term(v, schema);
        } else if constexpr (std::is_same_v<T, LogicalLiteral::Phrase>) {
          std::string out = "Phrase [";
          for (std::size_t i = 0; i < v.terms.size(); ++i) {
            if (i > 0) out += ", ";
            // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on
            // a literal plus a temporary string here.
            out += '(';
            out += std::to_string(v.terms[i].first);
            out += ", ";
            out += debug_term(v.terms[i].second, schema);
            out += ')';
          }
          return out + "], slop " + std::to_string(v.slop) + ", prefix " + (v.prefix ? "on" : "off");
        } else if constexpr (std::is_same_v<T, LogicalLiteral::Range>) {
          return "Range{" + debug_bound(v.lower, schema) + ", " + debug_bound(v.upper, schema) + "}";
        } else if constexpr (std::is_same_v<T, LogicalLiteral::Set>) {
          std::string out = "Set [";
          for (std::size_t i = 0; i < v.elements.size(); ++i) {
            if (i > 0) out += ", ";
            out += debug_term(v.elements[i], schema);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, LogicalLiteral::All>) {
          return "All";
        } else {
          // A regex literal has no term to take the field from, so its name is looked up through
          // the stored field.
          return "Regex " + schema.get_field_entry(v.field).name() + " " + common::debug_quoted(v.pattern->original());
        }
      },
      literal.value);
}

// The whole recursion appends to one string owned by the caller, so nested clauses need no
// temporary text of their own.
void debug_ast(const LogicalAst& ast, const schema::Schema& schema, std::string& out) {
  if (const auto* clause = std::get_if<LogicalAst::Clause>(&ast.node)) {
    out += "Clause[";
    for (std::size_t i = 0; i < clause->children.size(); ++i) {
      if (i > 0) out += ", ";
      out += "(";
      out += query_grammar::occur_name(clause->children[i].first);
      out += ", ";
      debug_ast(clause->children[i].second, schema, out);
      out += ")";
    }
    out += "]";
  } else if (const auto* leaf = std::get_if<LogicalAst::Leaf>(&ast.node)) {
    out += "Leaf(" + debug_literal(*leaf->literal, schema) + ")";
  } else {
    const auto& boost = std::get<LogicalAst::Boost>(ast.node);
    out += "Boost(";
    debug_ast(*boost.inner, schema, out);
    out += ", " + format_factor(boost.factor) + ")";
  }
}

}  // namespace

std::string debug_term(const schema::Term& term, const schema::Schema& schema) {
  return schema.get_field_entry(term.field()).name() + "(" + term.value().debug() + ")";
}

bool LogicalAst::is_empty_clause() const {
  const auto* clause = std::get_if<Clause>(&node);
  return clause != nullptr && clause->children.empty();
}

LogicalAst LogicalAst::boost(LogicalAst tree, float factor) {
  // The comparison is strict: a factor of 1 + 2^-23 differs by exactly the epsilon and keeps its
  // Boost node, while 1 - 2^-24 is dropped. A NaN factor makes the comparison false and is kept.
  if (std::abs(factor - 1.0F) < F32_EPSILON) return tree;
  return Boost{std::make_unique<LogicalAst>(std::move(tree)), factor};
}

LogicalAst LogicalAst::simplify() && {
  auto* clause = std::get_if<Clause>(&node);
  // A boost returns here with its inner tree untouched, so clauses below it are not flattened.
  if (clause == nullptr) return std::move(*this);
  Clause simplified;
  for (auto& [occur, child] : clause->children) {
    // Simplifying the child first lets one pass flatten any depth: in Must(Must(Must a)) each
    // level has already absorbed the one below when its parent looks at it.
    LogicalAst child_simplified = std::move(child).simplify();
    auto* inner = std::get_if<Clause>(&child_simplified.node);
    // A MustNot child is kept whole, because excluding a clause that itself excludes a is not the
    // same as excluding a.
    if (inner != nullptr && occur != Occur::MustNot) {
      // Starting from true makes an empty inner clause qualify; it then contributes no children
      // and disappears.
      bool same_occur = true;
      for (const auto& grandchild : inner->children) same_occur = same_occur && grandchild.first == occur;
      if (same_occur) {
        // Should[Should a, Should b] followed by Should c becomes a, b, c at this level, so the
        // query order is preserved.
        for (auto& grandchild : inner->children) simplified.children.push_back(std::move(grandchild));
        continue;
      }
    }
    simplified.children.emplace_back(occur, std::move(child_simplified));
  }
  // The result may be a clause without children, when each child was an empty clause that
  // dissolved.
  return simplified;
}

std::string LogicalAst::debug(const schema::Schema& schema) const {
  std::string out;
  debug_ast(*this, schema, out);
  return out;
}

}  // namespace scrivel::query::query_parser
