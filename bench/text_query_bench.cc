// Top-10 text queries over the GCIDE entries (Debian dict-gcide), one
// document per entry, and over 8 copies of them: our engine through the
// pruning loops (block-max, WAND), our engine scoring every match, SQLite
// FTS5 (ORDER BY rank LIMIT 10) and Xapian (BM25 with k1 1.2, b 0.75), all
// in this process on one thread.
//
// Queries: 1,000 per kind, seeded: one term; OR of 2, 3 and 5 terms; AND
// of 2. Their words are alphabetic words that at least 20 entries hold,
// drawn either uniformly ("uniform": mostly rare words) or in proportion to
// the number of entries holding them ("common": the frequent words whose
// long postings pruning skips). Each benchmark runs the 1,000 queries once and reports
// them as "QPS". Our index lives in memory in segments of 50,000 entries,
// FTS5 in an in-memory database, Xapian in a glass database in a temporary
// folder (its pages cached by the system after the load).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/collector/top_docs.h"
#include "scrivel/collector/top_n_computer.h"
#include "scrivel/query/boolean_query/boolean_query.h"
#include "scrivel/query/term_query/term_query.h"
#include "scrivel/query/written_index_testing.h"
#include "scrivel/schema/text_options.h"
#include "scrivel/tokenizer/tokenizer_manager.h"
#include "src/base/base_testing.h"

namespace {

using namespace scrivel;

constexpr std::size_t SEGMENT_DOCS = 50'000;
constexpr std::size_t QUERIES = 1'000;
constexpr std::size_t TOP = 10;

enum class Kind { Term, Or2, Or3, Or5, And2 };
enum class Words { Uniform, Common };
constexpr Kind KINDS[] = {Kind::Term, Kind::Or2, Kind::Or3, Kind::Or5, Kind::And2};

std::size_t words_of(Kind kind) {
  switch (kind) {
    case Kind::Term: return 1;
    case Kind::Or2: case Kind::And2: return 2;
    case Kind::Or3: return 3;
    case Kind::Or5: return 5;
  }
  return 1;
}
bool conjunction(Kind kind) { return kind == Kind::And2; }

// The analyzer's tokens of a text.
std::vector<std::string> tokens_of(tokenizer::TextAnalyzer& analyzer, std::string_view text) {
  std::vector<std::string> out;
  tokenizer_api::BoxTokenStream stream = analyzer.token_stream(text);
  while (stream.advance()) out.push_back(stream.token().text);
  return out;
}

// Everything one corpus size needs: the three engines loaded and the
// queries of every kind.
struct Setup {
  explicit Setup(std::size_t copies) : ours(schema()) {
    const std::vector<std::string_view>& entries = bench::gcide_entries();
    tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager().get("default");
    const schema::Field text = ours.schema().get_field("text");

    // Vocabulary from one copy.
    std::map<std::string, std::uint32_t> doc_freq;
    for (const std::string_view entry : entries) {
      std::vector<std::string> tokens = tokens_of(analyzer, entry);
      std::sort(tokens.begin(), tokens.end());
      tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
      for (std::string& t : tokens) ++doc_freq[std::move(t)];
    }
    std::vector<std::string> vocabulary;
    std::vector<double> weights;
    for (const auto& [word, df] : doc_freq) {
      if (df >= 20 && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        vocabulary.push_back(word);
        weights.push_back(df);
      }
    }
    std::mt19937 rng(42);
    std::discrete_distribution<std::size_t> by_doc_freq(weights.begin(), weights.end());
    for (const Words distribution : {Words::Uniform, Words::Common}) {
      for (const Kind kind : KINDS) {
        std::vector<std::vector<std::string>>& list = queries[{distribution, kind}];
        while (list.size() < QUERIES) {
          std::set<std::string> words;
          while (words.size() < words_of(kind)) {
            words.insert(vocabulary[distribution == Words::Uniform ? rng() % vocabulary.size() : by_doc_freq(rng)]);
          }
          list.emplace_back(words.begin(), words.end());
        }
      }
    }

    // Ours.
    std::vector<schema::document::CompactDoc> batch;
    for (std::size_t copy = 0; copy < copies; ++copy) {
      for (const std::string_view entry : entries) {
        batch.emplace_back();
        batch.back().add_field_value(text, entry);
        if (batch.size() == SEGMENT_DOCS) ours.add_segment(std::exchange(batch, {}));
      }
    }
    if (!batch.empty()) ours.add_segment(std::move(batch));
    ours.searcher();

    // SQLite FTS5.
    sqlite3_open(":memory:", &fts);
    sqlite3_exec(fts, "CREATE VIRTUAL TABLE docs USING fts5(text); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(fts, "INSERT INTO docs(text) VALUES (?)", -1, &insert, nullptr);
    for (std::size_t copy = 0; copy < copies; ++copy) {
      for (const std::string_view entry : entries) {
        sqlite3_bind_text(insert, 1, entry.data(), static_cast<int>(entry.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(fts, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(fts, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10", -1, &fts_query,
                       nullptr);

    // Xapian, with our analyzer's tokens as its terms.
    {
      Xapian::WritableDatabase db(xapian_dir.path().string(), Xapian::DB_CREATE_OR_OVERWRITE);
      db.begin_transaction(false);
      std::vector<Xapian::Document> docs;
      for (const std::string_view entry : entries) {
        Xapian::Document doc;
        for (const std::string& t : tokens_of(analyzer, entry)) doc.add_term(t);
        docs.push_back(std::move(doc));
      }
      for (std::size_t copy = 0; copy < copies; ++copy) {
        for (const Xapian::Document& doc : docs) db.add_document(doc);
      }
      db.commit_transaction();
    }
    xapian = std::make_unique<Xapian::Database>(xapian_dir.path().string());
  }

  ~Setup() {
    sqlite3_finalize(fts_query);
    sqlite3_close(fts);
  }

  static schema::Schema schema() {
    schema::SchemaBuilder builder;
    builder.add_text_field("text", schema::TextOptions().set_indexing_options(
                                       schema::TextFieldIndexing()
                                           .set_index_option(schema::IndexRecordOption::WithFreqs)
                                           .set_tokenizer("default")));
    return builder.build();
  }

  query::QueryPtr our_query(const std::vector<std::string>& words, Kind kind) const {
    const schema::Field text = ours.schema().get_field("text");
    std::vector<query::BooleanQuery::Clause> clauses;
    for (const std::string& w : words) {
      clauses.emplace_back(conjunction(kind) ? query::Occur::Must : query::Occur::Should,
                           std::make_unique<query::TermQuery>(schema::Term::from_field_text(text, w),
                                                              schema::IndexRecordOption::WithFreqs));
    }
    if (clauses.size() == 1) return std::move(clauses[0].second);
    return std::make_unique<query::BooleanQuery>(query::BooleanQuery::create(std::move(clauses)));
  }

  std::vector<collector::ScoredAddress> pruned(const query::Query& q) const {
    return collector::TopDocs::with_limit(TOP).search(q, ours.statistics(), ours.searcher(), ours.schema());
  }

  // Every match scored, no threshold handed back.
  std::vector<collector::ScoredAddress> unpruned(const query::Query& q) const {
    const query::WeightPtr weight = q.weight(ours.scoring());
    std::vector<std::vector<collector::ScoredAddress>> lists;
    const auto& segments = ours.searcher().segment_readers();
    for (std::uint32_t ord = 0; ord < segments.size(); ++ord) {
      const reader::SegmentReader& segment = segments[ord];
      collector::TopNComputer<query::DocId> top(TOP);
      weight->for_each(segment, [&](query::DocId d, float s) {
        if (!segment.is_deleted(d)) top.push(s, d);
      });
      std::vector<collector::ScoredAddress> list;
      for (const auto& entry : std::move(top).into_sorted_vec()) {
        list.emplace_back(entry.sort_key, query::DocAddress{ord, entry.doc});
      }
      lists.push_back(std::move(list));
    }
    return collector::merge_top_k(0, TOP, lists);
  }

  std::size_t fts5(const std::vector<std::string>& words, Kind kind) const {
    std::string match;
    for (const std::string& w : words) {
      if (!match.empty()) match += conjunction(kind) ? " AND " : " OR ";
      match += '"';
      match += w;
      match += '"';
    }
    sqlite3_bind_text(fts_query, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    std::size_t hits = 0;
    while (sqlite3_step(fts_query) == SQLITE_ROW) ++hits;
    sqlite3_reset(fts_query);
    return hits;
  }

  std::size_t xapian_search(const std::vector<std::string>& words, Kind kind) const {
    Xapian::Enquire enquire(*xapian);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
    enquire.set_query(Xapian::Query(conjunction(kind) ? Xapian::Query::OP_AND : Xapian::Query::OP_OR,
                                    words.begin(), words.end()));
    return enquire.get_mset(0, TOP).size();
  }

  query::testing::WrittenIndex ours;
  sqlite3* fts = nullptr;
  sqlite3_stmt* fts_query = nullptr;
  ruvonex::base::testing::TempDir xapian_dir;
  std::unique_ptr<Xapian::Database> xapian;
  std::map<std::pair<Words, Kind>, std::vector<std::vector<std::string>>> queries;
};

const Setup& setup(std::size_t copies) {
  static std::map<std::size_t, std::unique_ptr<Setup>> built;
  std::unique_ptr<Setup>& s = built[copies];
  if (!s) s = std::make_unique<Setup>(copies);
  return *s;
}

enum class Engine { Pruned, Unpruned, Fts5, Xapian };

void BM_TopTen(benchmark::State& state, Engine engine, Words distribution, Kind kind) {
  if (bench::gcide_entries().empty()) {
    state.SkipWithError(bench::gcide_missing("text").c_str());
    return;
  }
  const Setup& s = setup(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::vector<std::string>>& list = s.queries.at({distribution, kind});
  std::vector<query::QueryPtr> ours;
  for (const auto& words : list) ours.push_back(s.our_query(words, kind));
  // Our pruned and unpruned results must agree: "differing" counts queries
  // whose scores differ at some rank beyond float rounding, "reordered"
  // those whose documents differ only among scores equal up to rounding
  // (sums taken in another order break ties otherwise). Checked on the
  // first run only: repetitions (a profile's) then time the pruned loop
  // alone.
  static std::set<std::tuple<std::int64_t, Words, Kind>> checked;
  if (engine == Engine::Pruned && checked.insert({state.range(0), distribution, kind}).second) {
    std::size_t differing = 0, reordered = 0;
    for (const query::QueryPtr& q : ours) {
      const auto a = s.pruned(*q);
      const auto b = s.unpruned(*q);
      bool same_scores = a.size() == b.size();
      bool same_docs = same_scores;
      for (std::size_t i = 0; same_scores && i < a.size(); ++i) {
        same_scores = std::fabs(a[i].first - b[i].first) <= 1e-5f * std::max(1.0f, std::fabs(a[i].first));
        same_docs = same_docs && a[i].second == b[i].second;
      }
      if (!same_scores) {
        ++differing;
      } else if (!same_docs) {
        ++reordered;
      }
    }
    state.counters["differing"] = static_cast<double>(differing);
    state.counters["reordered"] = static_cast<double>(reordered);
  }
  std::size_t hits = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      switch (engine) {
        case Engine::Pruned: hits += s.pruned(*ours[i]).size(); break;
        case Engine::Unpruned: hits += s.unpruned(*ours[i]).size(); break;
        case Engine::Fts5: hits += s.fts5(list[i], kind); break;
        case Engine::Xapian: hits += s.xapian_search(list[i], kind); break;
      }
    }
  }
  state.counters["QPS"] = benchmark::Counter(static_cast<double>(list.size() * state.iterations()),
                                             benchmark::Counter::kIsRate);
  state.counters["hits/query"] =
      static_cast<double>(hits) / static_cast<double>(list.size() * state.iterations());
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Term: return "term";
    case Kind::Or2: return "or2";
    case Kind::Or3: return "or3";
    case Kind::Or5: return "or5";
    case Kind::And2: return "and2";
  }
  return "";
}

const char* engine_name(Engine engine) {
  switch (engine) {
    case Engine::Pruned: return "ours_pruned";
    case Engine::Unpruned: return "ours_unpruned";
    case Engine::Fts5: return "fts5";
    case Engine::Xapian: return "xapian";
  }
  return "";
}

// Copies of the corpus: 1 and 8. A corpus is loaded when its first
// benchmark runs, so a filter on "copies:1" skips the minutes of the 8-copy
// load.
const int registered = [] {
  const std::vector<int> sizes = {1, 8};
  for (const int copies : sizes) {
    for (const Words distribution : {Words::Uniform, Words::Common}) {
      for (const Kind kind : KINDS) {
        for (const Engine engine : {Engine::Pruned, Engine::Unpruned, Engine::Fts5, Engine::Xapian}) {
          std::string name = "TopTen/";
          name += distribution == Words::Uniform ? "uniform/" : "common/";
          name += kind_name(kind);
          name += '/';
          name += engine_name(engine);
          benchmark::RegisterBenchmark(name.c_str(), BM_TopTen, engine, distribution, kind)
              ->Arg(copies)
              ->ArgName("copies")
              ->Iterations(1)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
