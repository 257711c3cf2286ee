// Top-k through the pruning loops equals a reference that scores every live
// document from its tokens with BM25's formulas. The indexes are random and
// written by the segment writer: several segments, deleted documents, Zipf
// distributed words, fields of one word repeated far beyond the lengths a
// norm id stands for, fields with and without norms, fields without
// frequencies. The queries are random trees of terms, ORs, ANDs, required
// and excluded clauses and boosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/collector/top_docs.h"
#include "scrivel/fieldnorm/code.h"
#include "scrivel/query/boolean_query/boolean_query.h"
#include "scrivel/query/boost_query.h"
#include "scrivel/query/term_query/term_query.h"
#include "scrivel/query/written_index_testing.h"
#include "scrivel/schema/text_options.h"

namespace scrivel::query::pruning_test {
namespace {

using schema::Field;
using schema::IndexRecordOption;
using schema::document::CompactDoc;

constexpr int VOCABULARY = 60;
constexpr int ABSENT_WORD = VOCABULARY;  // in no document

struct FieldKind {
  const char* name;
  IndexRecordOption option;
  bool norms;
};
constexpr FieldKind FIELDS[] = {
    {"freqs", IndexRecordOption::WithFreqs, true},
    {"positions", IndexRecordOption::WithFreqsAndPositions, true},
    {"no_norms", IndexRecordOption::WithFreqs, false},
    {"basic", IndexRecordOption::Basic, true},
    {"basic_no_norms", IndexRecordOption::Basic, false},
};
constexpr std::size_t NUM_FIELDS = std::size(FIELDS);

std::string word(int w) {
  std::string text = "w";
  text += std::to_string(w);
  return text;
}

// One document's tokens in one field: length and word frequencies.
struct FieldTokens {
  std::uint32_t length = 0;
  std::map<int, std::uint32_t> tfs;
};

struct RefDoc {
  std::uint32_t segment;
  DocId doc;
  bool alive;
  std::array<FieldTokens, NUM_FIELDS> fields;
};

// A random index and everything the reference needs of it.
struct RandomIndex {
  explicit RandomIndex(std::uint32_t seed) : rng(seed), index(make_schema()) {
    std::vector<double> weights;
    for (int w = 0; w < VOCABULARY; ++w) weights.push_back(1.0 / std::pow(w + 1, 1.1));
    zipf = std::discrete_distribution<int>(weights.begin(), weights.end());
    const int num_segments = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < num_segments; ++s) add_segment(static_cast<std::uint32_t>(s));
  }

  static schema::Schema make_schema() {
    schema::SchemaBuilder builder;
    for (const FieldKind& kind : FIELDS) {
      builder.add_text_field(kind.name, schema::TextOptions().set_indexing_options(
                                            schema::TextFieldIndexing()
                                                .set_index_option(kind.option)
                                                .set_fieldnorms(kind.norms)
                                                .set_tokenizer("default")));
    }
    return builder.build();
  }

  // long_scale: the length of the segment's long documents; segments of
  // very different average lengths make the blocks' stored best pairs
  // differ from the best under the index-wide average.
  FieldTokens random_field(std::uint32_t long_scale, bool one_word_fields) {
    FieldTokens tokens;
    const std::uint32_t shape = rng() % 20;
    if (shape == 0 && one_word_fields) {
      // One word, repeated: frequencies far above 40 and above what short
      // documents of the same norm id could hold.
      tokens.length = 41 + rng() % 3000;
      tokens.tfs[zipf(rng)] = tokens.length;
      return tokens;
    }
    tokens.length = shape < 4 ? 0 : 1 + rng() % (shape < 16 ? 12 : long_scale);
    for (std::uint32_t i = 0; i < tokens.length; ++i) ++tokens.tfs[zipf(rng)];
    return tokens;
  }

  void add_segment(std::uint32_t ord) {
    const std::uint32_t max_doc = 1 + rng() % (rng() % 3 == 0 ? 1500 : 300);
    const std::uint32_t delete_every = rng() % 3 == 0 ? 0 : 2 + rng() % 10;
    const std::uint32_t long_scale = std::vector<std::uint32_t>{2, 30, 150, 600}[rng() % 4];
    const bool one_word_fields = rng() % 2 == 0;
    std::vector<CompactDoc> docs;
    std::vector<DocId> deleted;
    for (DocId d = 0; d < max_doc; ++d) {
      RefDoc ref{ord, d, true, {}};
      CompactDoc doc;
      for (std::size_t f = 0; f < NUM_FIELDS; ++f) {
        ref.fields[f] = random_field(long_scale, one_word_fields);
        std::string text;
        // Word order is irrelevant to the scores; a shuffle keeps positions honest.
        std::vector<int> sequence;
        for (const auto& [w, tf] : ref.fields[f].tfs) sequence.insert(sequence.end(), tf, w);
        std::shuffle(sequence.begin(), sequence.end(), rng);
        for (const int w : sequence) text += word(w) + ' ';
        if (!text.empty()) doc.add_field_value(index.schema().get_field(FIELDS[f].name), std::string_view(text));
      }
      if (delete_every != 0 && rng() % delete_every == 0) {
        ref.alive = false;
        deleted.push_back(d);
      }
      docs.push_back(std::move(doc));
      refs.push_back(std::move(ref));
    }
    index.add_segment(std::move(docs), deleted);
  }

  std::mt19937 rng;
  std::discrete_distribution<int> zipf;
  testing::WrittenIndex index;
  std::vector<RefDoc> refs;  // every document, deleted ones included, by (segment, doc)
};

// A query tree that can both build the query and score a document itself.
struct Node {
  enum class Kind { Term, Boolean, Boost } kind = Kind::Term;
  std::size_t field = 0;
  int word_id = 0;
  std::vector<Node> children;  // of a boolean (occurs alongside) or a boost (one)
  std::vector<Occur> occurs;
  float boost = 1.0f;

  QueryPtr build(const schema::Schema& schema) const {
    switch (kind) {
      case Kind::Term:
        return std::make_unique<TermQuery>(
            schema::Term::from_field_text(schema.get_field(FIELDS[field].name), word(word_id)),
            IndexRecordOption::WithFreqs);
      case Kind::Boost:
        return std::make_unique<BoostQuery>(children[0].build(schema), boost);
      case Kind::Boolean: {
        std::vector<BooleanQuery::Clause> clauses;
        for (std::size_t i = 0; i < children.size(); ++i) clauses.emplace_back(occurs[i], children[i].build(schema));
        return std::make_unique<BooleanQuery>(BooleanQuery::create(std::move(clauses)));
      }
    }
    return nullptr;
  }
};

// The index-wide counts BM25 reads, from the tokens: deleted documents
// included.
struct Statistics {
  explicit Statistics(const std::vector<RefDoc>& refs) {
    for (std::size_t f = 0; f < NUM_FIELDS; ++f) {
      std::uint64_t total = 0;
      for (const RefDoc& r : refs) {
        total += r.fields[f].length;
        for (const auto& [w, tf] : r.fields[f].tfs) ++doc_freq[f][w];
      }
      average[f] = static_cast<float>(total) / static_cast<float>(refs.size());
    }
    num_docs = refs.size();
  }
  std::uint64_t num_docs;
  std::array<float, NUM_FIELDS> average{};
  std::array<std::map<int, std::uint64_t>, NUM_FIELDS> doc_freq;
};

// BM25 of one term in one document, from its tokens: the norm id's length
// (1 without norms), the frequency (1 without frequencies).
std::optional<float> reference_term_score(const Statistics& stats, const RefDoc& doc, std::size_t field, int w) {
  const auto it = doc.fields[field].tfs.find(w);
  if (it == doc.fields[field].tfs.end()) return std::nullopt;
  const FieldKind& kind = FIELDS[field];
  const std::uint8_t id = kind.norms ? fieldnorm::fieldnorm_to_id(doc.fields[field].length) : 1;
  const std::uint32_t tf = kind.option.has_freq() ? it->second : 1;
  const auto df = stats.doc_freq[field].find(w);
  const float idf_value = idf(df->second, stats.num_docs);
  const float dl = static_cast<float>(fieldnorm::id_to_fieldnorm(id));
  const float t = static_cast<float>(tf);
  return idf_value * 2.2f * (t / (t + 1.2f * (0.25f + 0.75f * dl / stats.average[field])));
}

std::optional<float> reference_score(const Statistics& stats, const RefDoc& doc, const Node& node) {
  switch (node.kind) {
    case Node::Kind::Term:
      return reference_term_score(stats, doc, node.field, node.word_id);
    case Node::Kind::Boost: {
      const std::optional<float> inner = reference_score(stats, doc, node.children[0]);
      if (!inner) return std::nullopt;
      return *inner * node.boost;
    }
    case Node::Kind::Boolean: {
      // Every Must clause, no MustNot clause, and without Must clauses at
      // least one Should clause.
      bool any_must = false;
      std::size_t should_matched = 0;
      float sum = 0.0f;
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        const Occur occur = node.occurs[i];
        const std::optional<float> s = reference_score(stats, doc, node.children[i]);
        if (occur == Occur::MustNot) {
          if (s) return std::nullopt;
          continue;
        }
        if (occur == Occur::Must) {
          if (!s) return std::nullopt;
          any_must = true;
        } else if (s) {
          ++should_matched;
        }
        if (s) sum += *s;
      }
      if (!any_must && should_matched == 0) return std::nullopt;
      return sum;
    }
  }
  return std::nullopt;
}

class QueryGenerator {
 public:
  explicit QueryGenerator(std::mt19937& rng, std::discrete_distribution<int>& zipf) : rng_(rng), zipf_(zipf) {}

  Node term(std::optional<std::size_t> field = std::nullopt) {
    Node n;
    n.field = field ? *field : rng_() % NUM_FIELDS;
    n.word_id = rng_() % 25 == 0 ? ABSENT_WORD : zipf_(rng_);
    return n;
  }

  // An OR of 2 to 6 terms, often over one field with frequencies (the
  // block-max WAND path).
  Node disjunction() {
    Node n;
    n.kind = Node::Kind::Boolean;
    const std::size_t count = 2 + rng_() % 5;
    const std::optional<std::size_t> field =
        rng_() % 3 == 0 ? std::nullopt : std::optional<std::size_t>(rng_() % 3);
    for (std::size_t i = 0; i < count; ++i) {
      n.children.push_back(maybe_boosted(term(field)));
      n.occurs.push_back(Occur::Should);
    }
    return n;
  }

  Node any(int depth) {
    switch (depth > 2 ? rng_() % 2 : rng_() % 5) {
      case 0: return maybe_boosted(term());
      case 1: return disjunction();
      case 2: {  // AND of 2 to 3
        Node n = boolean_of(depth, 2 + rng_() % 2);
        for (Occur& occur : n.occurs) occur = Occur::Must;
        return n;
      }
      default: return maybe_boosted(boolean_of(depth, 2 + rng_() % 3));
    }
  }

 private:
  Node boolean_of(int depth, std::size_t count) {
    Node n;
    n.kind = Node::Kind::Boolean;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t r = rng_() % 6;
      const Occur occur = r < 3 ? Occur::Should : r < 5 ? Occur::Must : Occur::MustNot;
      n.occurs.push_back(occur);
      n.children.push_back(any(depth + 1));
    }
    return n;
  }

  Node maybe_boosted(Node inner) {
    if (rng_() % 4 != 0) return inner;
    Node n;
    n.kind = Node::Kind::Boost;
    n.boost = 0.25f + static_cast<float>(rng_() % 12) / 4.0f;
    n.children.push_back(std::move(inner));
    return n;
  }

  std::mt19937& rng_;
  std::discrete_distribution<int>& zipf_;
};

struct Hit {
  float score;
  std::uint32_t segment;
  DocId doc;
};

float tolerance(float score) { return 2e-5f * std::max(1.0f, std::fabs(score)); }

TEST(Pruning, TopKEqualsExhaustiveReference) {
  int checked_results = 0;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    RandomIndex random(seed);
    const Statistics stats(random.refs);
    QueryGenerator generator(random.rng, random.zipf);
    for (int q = 0; q < 40; ++q) {
      const Node node = q % 3 == 0 ? generator.disjunction() : generator.any(0);
      const QueryPtr query = node.build(random.index.schema());
      std::vector<Hit> reference;
      std::map<std::pair<std::uint32_t, DocId>, float> reference_of;
      for (const RefDoc& doc : random.refs) {
        if (!doc.alive) continue;
        if (const std::optional<float> s = reference_score(stats, doc, node)) {
          reference.push_back({*s, doc.segment, doc.doc});
          reference_of[{doc.segment, doc.doc}] = *s;
        }
      }
      std::sort(reference.begin(), reference.end(), [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::make_pair(a.segment, a.doc) < std::make_pair(b.segment, b.doc);
      });
      for (const std::size_t k : {1u, 10u, 100u}) {
        const auto got = collector::TopDocs::with_limit(k).search(*query, random.index.statistics(),
                                                                 random.index.searcher(), random.index.schema());
        std::string context = "seed ";
        context += std::to_string(seed);
        context += " query ";
        context += std::to_string(q);
        context += ' ';
        context += query->debug_text();
        context += " k ";
        context += std::to_string(k);
        ASSERT_EQ(got.size(), std::min(k, reference.size())) << context;
        for (std::size_t i = 0; i < got.size(); ++i) {
          const float score = got[i].first;
          const DocAddress address = got[i].second;
          ASSERT_NEAR(score, reference[i].score, tolerance(score)) << context << " rank " << i;
          const auto it = reference_of.find({address.segment_ord, address.doc_id});
          ASSERT_NE(it, reference_of.end()) << context << " rank " << i << " matches nothing";
          ASSERT_NEAR(score, it->second, tolerance(score)) << context << " rank " << i;
          // Away from near-ties the very document must be the reference's.
          const auto near = [&](std::size_t j) {
            return j < reference.size() && std::fabs(reference[j].score - reference[i].score) <= 2 * tolerance(score);
          };
          if (!(i > 0 && near(i - 1)) && !near(i + 1)) {
            ASSERT_EQ(address.segment_ord, reference[i].segment) << context << " rank " << i;
            ASSERT_EQ(address.doc_id, reference[i].doc) << context << " rank " << i;
          }
          for (std::size_t j = 0; j < i; ++j) ASSERT_NE(got[j].second, address) << context;
          ++checked_results;
        }
      }
    }
  }
  EXPECT_GT(checked_results, 10000);
}

}  // namespace
}  // namespace scrivel::query::pruning_test
