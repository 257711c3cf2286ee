// Indexing the GCIDE entries (Debian dict-gcide, about 126,000 entries,
// 40 MB), one document per entry with one text field (default tokenizer,
// frequencies and positions), from the text in memory to a committed index
// on disk, in one run:
//   - index/ours/<threads>: IndexWriter over an mmap directory with 1, 3 and
//     8 workers, 50 MB of memory budget per 3 workers, all entries added and
//     one commit.
//   - index/xapian: a glass database, our analyzer's tokens added with their
//     positions (the tokenizing is timed), Xapian's own flushing, one commit.
//   - index/fts5 and index/fts5_contentless: SQLite FTS5 (its unicode61
//     tokenizer) in a file, one transaction, with and without the copy of
//     the text FTS5 keeps by default.
// Each reports documents per second, the time of the final commit alone
// (the rest of the time goes to adding), the folder's bytes on disk (allocated
// blocks, as du counts them), the CPU seconds of every thread of the
// process (background merges included) and the growth of the peak resident memory
// while it ran, read from /proc/self (the peak is reset before each run).
//   - commit/<n>: the time of one commit of our writer after adding n more
//     documents to an index that already holds every entry.
//   - merge/8_segments: every entry committed as 8 segments of about equal
//     size, then the 8 merged into one new segment, as a merge thread does
//     (the new segment is not committed); MB/s counts the bytes of the 8
//     source segments' files.
//   - reopen: opening the committed index of every entry in 8 segments (the
//     merge's sources) until a searcher over all of them is ready.
//   build/<dir>/bench/indexing_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <xapian.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/index/index.h"
#include "scrivel/indexer/index_writer.h"
#include "scrivel/indexer/merge_policy.h"
#include "scrivel/indexer/merger.h"
#include "scrivel/indexer/new_segment.h"
#include "scrivel/indexer/segment_serializer.h"
#include "scrivel/indexer/segment_updater.h"
#include "scrivel/reader/index_reader.h"
#include "scrivel/schema/schema.h"
#include "scrivel/schema/text_options.h"
#include "scrivel/tokenizer/tokenizer_manager.h"
#include "src/base/base_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace scrivel;

// Memory budget of our writer per worker thread.
constexpr std::size_t BUDGET_PER_THREAD = 50'000'000 / 3;

schema::Schema text_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("text", schema::TextOptions().set_indexing_options(
                                     schema::TextFieldIndexing()
                                         .set_index_option(schema::IndexRecordOption::WithFreqsAndPositions)
                                         .set_tokenizer("default")));
  return builder.build();
}

// Bytes the files under `path` occupy on disk.
std::uint64_t du(const fs::path& path) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) {
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when unknown.
std::uint64_t status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// User and system CPU seconds of every thread of the process so far.
double process_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resets the process's peak resident size to its current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::string message(what);
    message += ": ";
    message += sqlite3_errmsg(db);
    throw std::runtime_error(message);
  }
}

void sqlite_exec(sqlite3* db, const char* sql) {
  sqlite_check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// The entries every engine indexes.
const std::vector<std::string_view>& corpus() { return bench::gcide_entries(); }

enum class Engine { Ours, Xapian, Fts5, Fts5Contentless };

// Indexes every entry into the empty folder `out` and returns once the
// index is committed, with the seconds its final commit took.
double index_all(Engine engine, std::size_t threads, const fs::path& out) {
  const std::vector<std::string_view>& entries = corpus();
  switch (engine) {
    case Engine::Ours: {
      const index::Index index = index::IndexBuilder().schema(text_schema()).create_in_dir(out.string());
      const schema::Field text = index.schema().get_field("text");
      indexer::IndexWriter writer =
          indexer::IndexWriter::create_with_num_threads(index, threads, threads * BUDGET_PER_THREAD);
      for (const std::string_view entry : entries) {
        schema::document::CompactDoc doc;
        doc.add_field_value(text, entry);
        writer.add_document(std::move(doc));
      }
      const auto start = std::chrono::steady_clock::now();
      writer.commit();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    case Engine::Xapian: {
      tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager().get("default");
      Xapian::WritableDatabase db(out.string(), Xapian::DB_CREATE_OR_OVERWRITE);
      for (const std::string_view entry : entries) {
        Xapian::Document doc;
        tokenizer_api::BoxTokenStream stream = analyzer.token_stream(entry);
        while (stream.advance()) {
          const auto& token = stream.token();
          doc.add_posting(token.text, static_cast<Xapian::termpos>(token.position) + 1);
        }
        db.add_document(doc);
      }
      const auto start = std::chrono::steady_clock::now();
      db.commit();
      db.close();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    case Engine::Fts5:
    case Engine::Fts5Contentless: {
      const std::string file = (out / "fts5.db").string();
      sqlite3* db = nullptr;
      sqlite_check(sqlite3_open(file.c_str(), &db), db, "open");
      sqlite_exec(db, engine == Engine::Fts5 ? "CREATE VIRTUAL TABLE docs USING fts5(text)"
                                             : "CREATE VIRTUAL TABLE docs USING fts5(text, content='')");
      sqlite_exec(db, "BEGIN");
      sqlite3_stmt* insert = nullptr;
      sqlite_check(sqlite3_prepare_v2(db, "INSERT INTO docs(text) VALUES (?)", -1, &insert, nullptr), db,
                   "prepare");
      for (const std::string_view entry : entries) {
        sqlite3_bind_text(insert, 1, entry.data(), static_cast<int>(entry.size()), SQLITE_STATIC);
        sqlite_check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      const auto start = std::chrono::steady_clock::now();
      sqlite_exec(db, "COMMIT");
      sqlite3_close(db);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  return 0;
}

bool corpus_missing(benchmark::State& state) {
  if (!corpus().empty()) return false;
  state.SkipWithError(bench::gcide_missing("entries").c_str());
  return true;
}

void BM_index(benchmark::State& state, Engine engine) {
  if (corpus_missing(state)) return;
  const std::size_t threads = engine == Engine::Ours ? static_cast<std::size_t>(state.range(0)) : 1;
  ruvonex::base::testing::TempDir scratch;
  fs::path out;
  std::uint64_t bytes = 0;
  double peak_growth_mb = 0;
  double final_commit_s = 0;
  double cpu_s = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!out.empty()) fs::remove_all(out);
    out = scratch / ("run" + std::to_string(run++));
    fs::create_directories(out);
    reset_peak_rss();
    const std::uint64_t rss_before = status_kb("VmRSS");
    const double cpu_before = process_cpu_seconds();
    state.ResumeTiming();
    final_commit_s = index_all(engine, threads, out);
    state.PauseTiming();
    cpu_s = process_cpu_seconds() - cpu_before;
    peak_growth_mb = static_cast<double>(status_kb("VmHWM") - rss_before) / 1e3;
    bytes = du(out);
    state.ResumeTiming();
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(corpus().size()),
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["disk_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_growth_MB"] = peak_growth_mb;
  state.counters["final_commit_ms"] = final_commit_s * 1e3;
  state.counters["cpu_s"] = cpu_s;
  state.counters["docs"] = static_cast<double>(corpus().size());
}

// An index holding every entry, and a writer on it, made once.
struct Existing {
  ruvonex::base::testing::TempDir folder;
  std::optional<index::Index> index;
  std::optional<indexer::IndexWriter> writer;
  schema::Field text;

  Existing() {
    index_all(Engine::Ours, 3, folder.path());
    index.emplace(index::Index::open_in_dir(folder.path().string()));
    text = index->schema().get_field("text");
    writer.emplace(indexer::IndexWriter::create_with_num_threads(*index, 3, 3 * BUDGET_PER_THREAD));
  }
};

Existing& existing() {
  static Existing e;
  return e;
}

void BM_commit(benchmark::State& state) {
  if (corpus_missing(state)) return;
  const std::vector<std::string_view>& entries = corpus();
  const auto count = static_cast<std::size_t>(state.range(0));
  Existing& e = existing();
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      schema::document::CompactDoc doc;
      doc.add_field_value(e.text, entries[next++ % entries.size()]);
      e.writer->add_document(std::move(doc));
    }
    const auto start = std::chrono::steady_clock::now();
    e.writer->commit();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["docs_added"] = static_cast<double>(count);
}

// Keeps every committed segment as it is.
class NoMergePolicy final : public indexer::MergePolicy {
 public:
  std::vector<indexer::MergeCandidate> compute_merge_candidates(const std::vector<index::SegmentMeta>&) const override {
    return {};
  }
  std::string debug() const override { return "NoMergePolicy"; }
};

constexpr std::size_t MERGE_SOURCES = 8;

// An index holding every entry as MERGE_SOURCES committed segments.
struct EightSegments {
  ruvonex::base::testing::TempDir folder;
  std::optional<index::Index> index;
  std::uint64_t source_bytes = 0;

  EightSegments() {
    index.emplace(index::IndexBuilder().schema(text_schema()).create_in_dir(folder.path().string()));
    const schema::Field text = index->schema().get_field("text");
    const std::vector<std::string_view>& entries = corpus();
    {
      // One worker and a budget no part outgrows: one segment per commit.
      indexer::IndexWriter writer = indexer::IndexWriter::create_with_num_threads(*index, 1, 1'000'000'000);
      writer.segment_updater().set_merge_policy(std::make_shared<NoMergePolicy>());
      for (std::size_t part = 0; part < MERGE_SOURCES; ++part) {
        const std::size_t end = entries.size() * (part + 1) / MERGE_SOURCES;
        for (std::size_t i = entries.size() * part / MERGE_SOURCES; i < end; ++i) {
          schema::document::CompactDoc doc;
          doc.add_field_value(text, entries[i]);
          writer.add_document(std::move(doc));
        }
        writer.commit();
      }
    }
    for (const index::SegmentMeta& meta : index->searchable_segment_metas()) {
      for (const auto& file : meta.list_files()) {
        const fs::path path = folder.path() / file;
        if (fs::exists(path)) source_bytes += fs::file_size(path);
      }
    }
  }
};

EightSegments& eight_segments() {
  static EightSegments e;
  return e;
}

void BM_merge(benchmark::State& state) {
  if (corpus_missing(state)) return;
  EightSegments& e = eight_segments();
  std::vector<index::Segment> segments;
  for (const index::SegmentMeta& meta : e.index->searchable_segment_metas()) segments.push_back(e.index->segment(meta));
  if (segments.size() != MERGE_SOURCES) {
    state.SkipWithError("the writer did not leave 8 segments");
    return;
  }
  std::uint32_t max_doc = 0;
  for (auto _ : state) {
    indexer::IndexMerger merger(e.index->schema(), segments);
    max_doc = std::move(merger).write(indexer::SegmentSerializer::for_segment(indexer::NewSegment::create(*e.index)));
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(e.source_bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["source_MB"] = static_cast<double>(e.source_bytes) / 1e6;
  state.counters["docs"] = max_doc;
}

void BM_reopen(benchmark::State& state) {
  if (corpus_missing(state)) return;
  const std::string path = eight_segments().folder.path().string();
  std::size_t segments = 0;
  std::uint64_t docs = 0;
  for (auto _ : state) {
    const index::Index index = index::Index::open_in_dir(path);
    const reader::IndexReader reader =
        reader::IndexReaderBuilder(index).reload_policy(reader::ReloadPolicy::Manual).try_into();
    const reader::Searcher searcher = reader.searcher();
    segments = searcher.segment_readers().size();
    docs = searcher.total_num_docs();
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["docs"] = static_cast<double>(docs);
}

BENCHMARK_CAPTURE(BM_index, ours, Engine::Ours)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(3)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_index, xapian, Engine::Xapian)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_index, fts5, Engine::Fts5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_index, fts5_contentless, Engine::Fts5Contentless)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_commit)
    ->ArgName("docs")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_merge)->Name("BM_merge/8_segments")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_reopen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
