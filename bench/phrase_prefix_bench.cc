// Phrase-prefix and phrase search over every GCIDE entry (Debian package
// dict-gcide), one document per entry in one segment, against SQLite FTS5
// over the same entries: 1,000 queries made of two adjacent words of an
// entry, the second cut to its first 3 letters ("w1 pre"*) or whole
// ("w1 w2"), each collecting the 10 best documents by BM25. Phrases are
// also run through Xapian (when built with it), over the same words with
// their positions. One thread; the figure is queries per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef PHRASE_BENCH_XAPIAN
#include <xapian.h>
#endif

#include "bench/gcide.h"
#include "scrivel/collector/top_docs.h"
#include "scrivel/query/phrase_prefix_query/phrase_prefix_query.h"
#include "scrivel/query/phrase_query/phrase_query.h"
#include "scrivel/query/written_index_testing.h"
#include "scrivel/schema/text_options.h"
#include "src/base/base_testing.h"

namespace {

using scrivel::schema::Field;
using scrivel::schema::Term;

constexpr std::size_t NUM_QUERIES = 1000;
constexpr Field TEXT(0);

// Lower-cased runs of ASCII letters: words both engines' tokenizers agree on.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80 && std::isalnum(c)) {
      cur += static_cast<char>(std::tolower(c));
    } else {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      if (c >= 0x80) out.emplace_back();  // a non-ASCII word breaks adjacency
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool letters(const std::string& word) {
  for (const char c : word) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return !word.empty();
}

// (w1, w2) from entries spread over the dictionary: the first adjacent pair
// of letter-only words with a second word of 4 letters or more.
const std::vector<std::pair<std::string, std::string>>& word_pairs() {
  static const std::vector<std::pair<std::string, std::string>> list = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const auto& entries = bench::gcide_entries();
    for (std::size_t i = 0; out.size() < NUM_QUERIES && i < entries.size() * 2; ++i) {
      const std::vector<std::string> words = ascii_words(entries[(i * 7919) % entries.size()]);
      for (std::size_t k = 1; k + 1 < words.size(); ++k) {  // the headword line starts the entry
        if (letters(words[k]) && letters(words[k + 1]) && words[k + 1].size() >= 4) {
          out.emplace_back(words[k], words[k + 1]);
          break;
        }
      }
    }
    return out;
  }();
  return list;
}

// Adjacent pairs of differing letter-only words at random places of random
// entries, seeded: the phrases follow the text's own frequencies, so common
// words ("of the") with long postings and many positions are frequent.
const std::vector<std::pair<std::string, std::string>>& text_pairs() {
  static const std::vector<std::pair<std::string, std::string>> list = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const auto& entries = bench::gcide_entries();
    std::mt19937_64 rng(43);
    for (std::size_t tries = 0; out.size() < NUM_QUERIES && tries < NUM_QUERIES * 1000 && !entries.empty(); ++tries) {
      const std::vector<std::string> words = ascii_words(entries[rng() % entries.size()]);
      if (words.size() < 2) continue;
      const std::size_t k = rng() % (words.size() - 1);
      if (words[k] != words[k + 1] && letters(words[k]) && letters(words[k + 1])) out.emplace_back(words[k], words[k + 1]);
    }
    return out;
  }();
  return list;
}

// (w1, first 3 letters of w2) of the first pairs.
const std::vector<std::pair<std::string, std::string>>& queries() {
  static const std::vector<std::pair<std::string, std::string>> list = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [w1, w2] : word_pairs()) out.emplace_back(w1, w2.substr(0, 3));
    return out;
  }();
  return list;
}

scrivel::schema::Schema text_schema() {
  scrivel::schema::SchemaBuilder builder;
  builder.add_text_field(
      "text", scrivel::schema::TextOptions().set_indexing_options(
                  scrivel::schema::TextFieldIndexing()
                      .set_index_option(scrivel::schema::IndexRecordOption::WithFreqsAndPositions)
                      .set_tokenizer("default")));
  return builder.build();
}

scrivel::query::testing::WrittenIndex& engine_index() {
  static scrivel::query::testing::WrittenIndex index = [] {
    scrivel::query::testing::WrittenIndex out(text_schema());
    std::vector<scrivel::schema::document::CompactDoc> docs;
    for (const std::string_view entry : bench::gcide_entries()) {
      docs.emplace_back();
      docs.back().add_field_value(TEXT, entry);
    }
    out.add_segment(std::move(docs));
    out.searcher();
    return out;
  }();
  return index;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

sqlite3* fts5_index() {
  static const std::unique_ptr<sqlite3, SqliteCloser> db = [] {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    std::unique_ptr<sqlite3, SqliteCloser> owned(raw);
    sqlite3_exec(raw, "CREATE VIRTUAL TABLE t USING fts5(text); BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO t(text) VALUES (?1)", -1, &insert, nullptr);
    for (const std::string_view entry : bench::gcide_entries()) {
      sqlite3_bind_text(insert, 1, entry.data(), static_cast<int>(entry.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr);
    return owned;
  }();
  return db.get();
}

bool gcide_missing(benchmark::State& state) {
  if (!bench::gcide_entries().empty()) return false;
  state.SkipWithError(bench::gcide_missing("entries").c_str());
  return true;
}

// Runs every query once per iteration through `search`, which returns its
// hit count.
template <class Query, class Search>
void run_queries(benchmark::State& state, const std::vector<Query>& queries, Search&& search) {
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Query& query : queries) hits += search(query);
  }
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(queries.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits"] = static_cast<double>(hits);
}

template <class Query>
void run_engine(benchmark::State& state, const std::vector<Query>& queries) {
  auto& index = engine_index();
  const auto top10 = scrivel::collector::TopDocs::with_limit(10);
  run_queries(state, queries, [&](const Query& query) {
    return top10.search(query, index.statistics(), index.searcher(), index.schema()).size();
  });
}

void run_fts5(benchmark::State& state, const std::vector<std::string>& texts) {
  sqlite3* db = fts5_index();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10", -1, &select, nullptr);
  run_queries(state, texts, [&](const std::string& text) {
    std::size_t hits = 0;
    sqlite3_bind_text(select, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    while (sqlite3_step(select) == SQLITE_ROW) ++hits;
    sqlite3_reset(select);
    return hits;
  });
  sqlite3_finalize(select);
}

void BM_EnginePhrasePrefix(benchmark::State& state) {
  if (gcide_missing(state)) return;
  std::vector<scrivel::query::PhrasePrefixQuery> built;
  for (const auto& [w1, pre] : queries()) {
    built.push_back(scrivel::query::PhrasePrefixQuery::new_exact({Term::from_field_text(TEXT, w1),
                                                                   Term::from_field_text(TEXT, pre)}));
  }
  run_engine(state, built);
}

void BM_Fts5PhrasePrefix(benchmark::State& state) {
  if (gcide_missing(state)) return;
  std::vector<std::string> texts;
  for (const auto& [w1, pre] : queries()) texts.push_back("\"" + w1 + " " + pre + "\" *");
  run_fts5(state, texts);
}

void BM_EnginePhrase(benchmark::State& state) {
  if (gcide_missing(state)) return;
  std::vector<scrivel::query::PhraseQuery> built;
  for (const auto& [w1, w2] : text_pairs()) {
    built.push_back(
        scrivel::query::PhraseQuery::new_exact({Term::from_field_text(TEXT, w1), Term::from_field_text(TEXT, w2)}));
  }
  run_engine(state, built);
}

void BM_Fts5Phrase(benchmark::State& state) {
  if (gcide_missing(state)) return;
  std::vector<std::string> texts;
  for (const auto& [w1, w2] : text_pairs()) texts.push_back("\"" + w1 + " " + w2 + "\"");
  run_fts5(state, texts);
}

#ifdef PHRASE_BENCH_XAPIAN
// A glass database in a temporary folder, its pages cached by the system
// after the load; each word is a term at its position among the entry's
// words.
const Xapian::Database& xapian_index() {
  static ruvonex::base::testing::TempDir dir;
  static const Xapian::Database db = [] {
    {
      Xapian::WritableDatabase writable(dir.path().string(), Xapian::DB_CREATE_OR_OVERWRITE);
      writable.begin_transaction(false);
      for (const std::string_view entry : bench::gcide_entries()) {
        Xapian::Document doc;
        const std::vector<std::string> words = ascii_words(entry);
        for (std::size_t i = 0; i < words.size(); ++i) {
          if (!words[i].empty()) doc.add_posting(words[i], static_cast<Xapian::termpos>(i + 1));
        }
        writable.add_document(doc);
      }
      writable.commit_transaction();
    }
    return Xapian::Database(dir.path().string());
  }();
  return db;
}

void BM_XapianPhrase(benchmark::State& state) {
  if (gcide_missing(state)) return;
  const Xapian::Database& db = xapian_index();
  std::vector<Xapian::Query> built;
  for (const auto& [w1, w2] : text_pairs()) {
    const std::string words[] = {w1, w2};
    built.emplace_back(Xapian::Query::OP_PHRASE, std::begin(words), std::end(words), 2);
  }
  run_queries(state, built, [&](const Xapian::Query& query) {
    Xapian::Enquire enquire(db);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
    enquire.set_query(query);
    return static_cast<std::size_t>(enquire.get_mset(0, 10).size());
  });
}

BENCHMARK(BM_XapianPhrase)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

BENCHMARK(BM_EnginePhrase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fts5Phrase)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EnginePhrasePrefix)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Fts5PhrasePrefix)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
