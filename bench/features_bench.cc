// Throughput of the store's optional features: sparse search (with and
// without filters, checked against an exact scan), multi-vector search
// (exact MaxSim against encoded search with re-ranking, with recall), and
// graph queries over WordNet's typed pointers.
//
//   features_bench [sparse_records=100000] [multivector_records=10000]
//                  [wordnet_dir=/usr/share/wordnet]
//
// The WordNet part needs the Debian package wordnet-base; it is skipped
// when the data files are missing. bench/graph_bench_networkx.py runs the
// same graph queries with networkx for comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/vector/muvera/maxsim.h"
#include "src/vector/store/vector_store.h"

namespace {

using ruvonex::types::JsonValue;
using ruvonex::vector::muvera::TokenView;
using ruvonex::vector::sparse::SparseVector;
using namespace ruvonex::vector::store;
using Clock = std::chrono::steady_clock;
using Tokens = std::vector<std::vector<float>>;

// The clock is steady, so changes to the system time cannot distort an interval.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string numbered(const char* prefix, std::size_t i) {
  std::string id = prefix;  // appended, not concatenated: g++ 12 warns falsely on "x" + string
  id += std::to_string(i);
  return id;
}

// ---- sparse -------------------------------------------------------------------

// Term ids drawn with a Zipf-like skew, as words are in text.
class TermSampler {
 public:
  // Term t gets weight 1 / (t + 10), so low ids are the frequent ones: term 0 weighs 0.1 and term
  // 10 half as much. Adding 10 flattens the head of the curve. The seed fixes the generator's
  // sequence.
  TermSampler(std::uint32_t vocabulary, unsigned seed) : rng_(seed) {
    std::vector<double> weights(vocabulary);
    for (std::uint32_t t = 0; t < vocabulary; ++t) weights[t] = 1.0 / (t + 10.0);
    dist_ = std::discrete_distribution<std::uint32_t>(weights.begin(), weights.end());
  }
  // The count asked for is an upper limit on the non-zeros, because a term drawn twice ends up as
  // one entry.
  SparseVector draw(std::size_t nnz) {
    std::uniform_real_distribution<float> weight(0.05f, 1.0f);
    std::vector<std::pair<std::uint32_t, float>> pairs;
    pairs.reserve(nnz);
    for (std::size_t i = 0; i < nnz; ++i) pairs.emplace_back(dist_(rng_), weight(rng_));
    return SparseVector::from_pairs(std::move(pairs));
  }

 private:
  std::mt19937 rng_;
  std::discrete_distribution<std::uint32_t> dist_;
};

// Walks both index lists in step, which needs them in ascending order. With ids {2, 5, 9} and {5,
// 9}, 2 is passed over, then 5 and 9 each add a product. An empty vector gives 0.
float dot(const SparseVector& a, const SparseVector& b) {
  float s = 0;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a.indices()[i] < b.indices()[j]) {
      ++i;
    } else if (a.indices()[i] > b.indices()[j]) {
      ++j;
    } else {
      s += a.values()[i++] * b.values()[j++];
    }
  }
  return s;
}

void bench_sparse(std::size_t n) {
  constexpr std::uint32_t VOCABULARY = 30'000;
  constexpr std::size_t QUERIES = 500;
  // One sampler draws the records and then the queries, so both follow the same term distribution.
  // An extra draw anywhere changes all that follow.
  TermSampler terms(VOCABULARY, 1);
  VectorStoreOptions options;
  options.dimensions = 8;
  VectorStore store(options);
  std::vector<SparseVector> docs;
  docs.reserve(n);
  // The interval also takes in drawing the vectors and building ids and metadata, not the store's
  // insertion alone.
  auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    docs.push_back(terms.draw(110));  // ~100 distinct terms after repeats merge
    // Shard cycles through 0 to 9 and every fourth record is red, which gives the filters below
    // their shares of 10% and 25%. Record 20, for example, gets shard 0 and tag red.
    store.set_sparse(numbered("s", i), docs.back(),
                     JsonValue(JsonValue::Object{{"shard", static_cast<std::int64_t>(i % 10)},
                                                 {"tag", i % 4 == 0 ? "red" : "blue"}}));
  }
  double nnz = 0;
  for (const auto& d : docs) nnz += static_cast<double>(d.size());
  std::printf("sparse: %zu records, %.1f non-zeros each, vocabulary %u: inserted in %.2f s\n", n,
              nnz / static_cast<double>(n), VOCABULARY, seconds_since(start));

  std::vector<SparseVector> queries;
  for (std::size_t q = 0; q < QUERIES; ++q) queries.push_back(terms.draw(20));
  const MetadataFilter by_index(MetadataFilter::Eq{"shard", JsonValue(3)});
  const MetadataFilter by_record(MetadataFilter::Contains{"tag", "red"});
  struct Case {
    const char* name;
    const MetadataFilter* filter;
  };
  for (const Case c : {Case{"no filter", nullptr}, Case{"index filter (10%)", &by_index},
                       Case{"record filter (25%)", &by_record}}) {
    start = Clock::now();
    std::size_t hits = 0;
    // Summing the hits shows when a filter leaves a query with fewer than ten results, as the
    // printed average then drops below 10.
    for (const auto& q : queries) hits += store.sparse_search(q, 10, c.filter).size();
    const double secs = seconds_since(start);
    std::printf("  k=10, %-20s %8.0f QPS (%.2f hits/query)\n", c.name,
                static_cast<double>(QUERIES) / secs, static_cast<double>(hits) / QUERIES);
  }
  // The scores must be the exact top 10.
  std::size_t exact = 0;
  // Twenty queries with ten results each make the 200 in the printed total.
  for (std::size_t q = 0; q < 20; ++q) {
    std::vector<float> scores;
    for (const auto& d : docs) scores.push_back(dot(queries[q], d));
    std::partial_sort(scores.begin(), scores.begin() + 10, scores.end(), std::greater<>());
    const auto hits = store.sparse_search(queries[q], 10, nullptr);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // The store reports a distance that is the negated dot product, hence the sign change.
      // Scores are compared rank by rank and ids are ignored, so records with tied scores may come
      // in either order. The tolerance is relative: an exact score of 2.0 allows a difference of
      // 0.0002.
      exact += std::abs(-hits[i].distance - scores[i]) <= 1e-4f * std::abs(scores[i]) ? 1 : 0;
    }
  }
  std::printf("  top-10 scores equal to an exact scan: %zu / 200\n", exact);
}

// ---- multi-vector ---------------------------------------------------------------

// Token sets in the manner of late-interaction models: every document draws
// its tokens around a few of many shared concepts.
class ConceptCorpus {
 public:
  // Each concept is a point with standard normal coordinates. They are fixed here and shared by
  // all later draws, which is what makes separate token sets resemble each other.
  ConceptCorpus(std::size_t concepts, std::size_t dim, unsigned seed) : rng_(seed), dim_(dim) {
    std::normal_distribution<float> normal;
    centres_.resize(concepts, std::vector<float>(dim));
    for (auto& c : centres_) {
      for (float& x : c) x = normal(rng_);
    }
  }
  Tokens draw(std::size_t n_tokens, std::size_t n_concepts) {
    std::uniform_int_distribution<std::size_t> pick(0, centres_.size() - 1);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<std::size_t> chosen(n_concepts);
    // Concepts are picked with replacement, so a token set may have fewer distinct ones than asked
    // for.
    for (auto& c : chosen) c = pick(rng_);
    Tokens tokens(n_tokens);
    for (std::size_t t = 0; t < n_tokens; ++t) {
      // Tokens are dealt to the chosen concepts in turn: with 32 tokens and 8 concepts each choice
      // gets 4, and token 9 takes choice 1. The centre is copied, so the noise does not shift the
      // shared one.
      tokens[t] = centres_[chosen[t % n_concepts]];
      for (float& x : tokens[t]) x += noise(rng_);
    }
    return tokens;
  }

 private:
  std::mt19937 rng_;
  std::size_t dim_;
  std::vector<std::vector<float>> centres_;
};

void bench_multivector(std::size_t n) {
  constexpr std::size_t TOKENS = 32;
  constexpr std::size_t DIM = 128;
  constexpr std::size_t QUERIES = 100;
  auto store = VectorStore::multi_vector(DIM);
  ConceptCorpus corpus(2000, DIM, 7);
  auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) store->store(numbered("m", i), corpus.draw(TOKENS, 8), JsonValue());
  std::printf("multi-vector: %zu records of %zu tokens x %zu dims (encoding %zu floats): "
              "inserted in %.2f s\n",
              n, TOKENS, DIM, store->muvera_encoder()->fde_dimension(), seconds_since(start));

  std::vector<Tokens> queries;
  // Queries come from the same corpus object as the records. They share its concepts without being
  // copies of stored token sets.
  for (std::size_t q = 0; q < QUERIES; ++q) queries.push_back(corpus.draw(TOKENS, 8));
  std::vector<std::vector<SearchResult>> truth;
  start = Clock::now();
  for (const auto& q : queries) {
    // The exact results are kept as the reference for the recall of every factor below.
    truth.push_back(store->search_multi_bruteforce(ruvonex::vector::muvera::token_views(q), 10));
  }
  std::printf("  exact MaxSim (all records, parallel):  %8.1f QPS\n",
              QUERIES / seconds_since(start));
  for (std::size_t factor : {5u, 20u, 50u}) {
    double found = 0;
    start = Clock::now();
    std::vector<std::vector<SearchResult>> got;
    for (const auto& q : queries) {
      got.push_back(store->search_multi_rerank(ruvonex::vector::muvera::token_views(q), 10, factor));
    }
    const double secs = seconds_since(start);
    // Recall is counted after the time has been taken, so building the sets does not lower the
    // rate. Each id of the exact top ten that was found adds 1; 900 of the 1000 possible give a
    // recall of 0.900.
    for (std::size_t q = 0; q < QUERIES; ++q) {
      std::set<std::string> top;
      for (const auto& r : truth[q]) top.insert(r.id);
      for (const auto& r : got[q]) found += static_cast<double>(top.count(r.id));
    }
    std::printf("  re-ranked, factor %2zu:                 %8.1f QPS, recall@10 %.3f\n", factor,
                QUERIES / secs, found / (10.0 * QUERIES));
  }
}

// ---- WordNet graph ----------------------------------------------------------------

// Each synset line: offset, lexicographer file, type, word count (hex),
// words with lexical ids, pointer count, then pointers (symbol, target
// offset, part of speech, source/target), then the gloss after "|".
// Satellite adjectives ('s') share the adjective namespace.
std::vector<edge_store::Edge> read_wordnet(const std::string& dir) {
  std::vector<edge_store::Edge> edges;
  // Offsets are positions within one data file, so the same number can occur in several. The
  // part-of-speech letter in front keeps such nodes apart, and mapping s to a lets pointers to
  // satellite adjectives meet their synset: s with 00001740 becomes a00001740.
  const auto node = [](const std::string& offset, std::string pos) {
    if (pos == "s") pos = "a";
    return pos + offset;
  };
  for (const char* part : {"noun", "verb", "adj", "adv"}) {
    // A file that cannot be opened yields no lines and adds no edges. With all four missing the
    // result is empty, which the caller takes as absent data.
    std::ifstream in(dir + "/data." + part);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ' ') continue;  // licence header
      // Cutting at the bar keeps the gloss out of the fields. Without a bar, find returns npos and
      // the whole line is kept.
      std::istringstream fields(line.substr(0, line.find('|')));
      std::string offset, lex_file, type, word_count_hex, word, lex_id;
      fields >> offset >> lex_file >> type >> word_count_hex;
      // The word count is hexadecimal, so 0a means ten words. Read as decimal, it would leave the
      // stream at the wrong field for everything after.
      const unsigned long words = std::stoul(word_count_hex, nullptr, 16);
      // The words themselves are not kept; they are read only to bring the stream to the pointer
      // count.
      for (unsigned long w = 0; w < words; ++w) fields >> word >> lex_id;
      std::size_t pointers = 0;
      // Streams read decimal by default, so leading zeros do no harm: 013 is thirteen.
      fields >> pointers;
      const std::string from = node(offset, type);
      for (std::size_t p = 0; p < pointers; ++p) {
        std::string symbol, target, pos, source_target;
        fields >> symbol >> target >> pos >> source_target;
        // The pointer symbol becomes the edge's type, which the hypernym query later selects by.
        // The source/target field is read only to reach the next pointer, so pointers between
        // single words also become edges between whole synsets.
        edges.push_back(edge_store::Edge{from, node(target, pos), symbol, 1.0f, std::nullopt});
      }
    }
  }
  return edges;
}

void bench_wordnet(const std::string& dir) {
  auto start = Clock::now();
  std::vector<edge_store::Edge> edges = read_wordnet(dir);
  if (edges.empty()) {
    std::printf("wordnet: no data in %s (apt-get install wordnet-base); skipped\n", dir.c_str());
    return;
  }
  const double parse_secs = seconds_since(start);
  VectorStore store({});
  start = Clock::now();
  const std::size_t added = store.add_edges(std::move(edges));
  const double load_secs = seconds_since(start);
  std::vector<std::string> nodes =
      store.read_edges([](const edge_store::EdgeStore* e) { return e->node_ids(); });
  std::printf("wordnet: %zu nodes, %zu typed edges: parsed in %.2f s, added in %.2f s\n",
              nodes.size(), added, parse_secs, load_secs);

  constexpr std::size_t QUERIES = 2000;
  // The fixed seed repeats the same start nodes from run to run over the same node list. All the
  // measurements below share this generator, so adding or reordering one changes the nodes the
  // later ones get.
  std::mt19937 rng(3);
  // Both bounds are inclusive, hence the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, nodes.size() - 1);
  using edge_store::EdgeDirection;
  // All queries run inside one callback, so the edge store pointer is used only while this call
  // lasts, and entering it is not part of the timings.
  store.read_edges([&](const edge_store::EdgeStore* e) {
    for (std::uint64_t depth : {2u, 3u}) {
      std::size_t reached = 0;
      const auto t = Clock::now();
      for (std::size_t q = 0; q < QUERIES; ++q) {
        reached += e->traverse(nodes[pick(rng)], depth, EdgeDirection::Both, std::nullopt).size();
      }
      const double secs = seconds_since(t);
      std::printf("  traverse depth %llu, both directions:   %9.0f QPS (%.0f nodes/query)\n",
                  static_cast<unsigned long long>(depth), QUERIES / secs,
                  static_cast<double>(reached) / QUERIES);
    }
    {
      std::size_t reached = 0;
      const auto t = Clock::now();
      for (std::size_t q = 0; q < QUERIES; ++q) {
        // Only outgoing edges of type @ are followed, up to depth 50. A synset can have more than
        // one hypernym, so the result may branch.
        reached += e->traverse(nodes[pick(rng)], 50, EdgeDirection::Outgoing, "@").size();
      }
      std::printf("  hypernym chain (type '@', outgoing):  %9.0f QPS (%.1f nodes/query)\n",
                  QUERIES / seconds_since(t), static_cast<double>(reached) / QUERIES);
    }
    constexpr std::size_t PATHS = 200;
    std::size_t found = 0;
    double length = 0;
    const auto t = Clock::now();
    for (std::size_t q = 0; q < PATHS; ++q) {
      auto path = e->shortest_path(nodes[pick(rng)], nodes[pick(rng)], 30, EdgeDirection::Both,
                                   std::nullopt);
      if (path) {
        ++found;
        // A path lists its nodes, so it has one edge fewer: four nodes make three edges.
        length += static_cast<double>(path->size() - 1);
      }
    }
    // The rate counts all searches, including those without a path, while the mean length covers
    // only the paths found and is printed as 0 when there are none.
    std::printf("  shortest path, both directions:       %9.1f QPS (%zu/%zu found, %.1f edges)\n",
                PATHS / seconds_since(t), found, PATHS, found ? length / found : 0.0);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as each part ends
  const std::size_t sparse_records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::size_t mv_records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  const std::string wordnet_dir = argc > 3 ? argv[3] : "/usr/share/wordnet";
  bench_sparse(sparse_records);
  bench_multivector(mv_records);
  bench_wordnet(wordnet_dir);
  return 0;
}
