// The text engine's document store against SQLite and Xapian, on the entries
// of the GCIDE dictionary (Debian dict-gcide, about 126,000 entries, 40 MB)
// as documents, in one run:
//   - write: every entry stored (LZ4, 16 KiB blocks unless --block_size
//     gives another size, the compressor on its own thread), from the text
//     in memory to a synced file; SQLite: one table (INTEGER PRIMARY KEY,
//     BLOB), WAL, one transaction; Xapian: one document per entry with
//     set_data, one commit. Reports documents and MB of text per second and
//     the size on disk against the raw text.
//   - fetch: 200,000 random documents, full entries and documents that hold
//     only an id; the store's reader keeps 100 blocks as a searcher does.
//   - lz4_block: decompressing every block of the store once.
// Ends with a summary of the ratios between the engines.
//   build/<dir>/bench/docstore_bench [--block_size=BYTES] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <xapian.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/directory/mmap_directory.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/field_entry.h"
#include "scrivel/schema/numeric_options.h"
#include "scrivel/schema/schema.h"
#include "scrivel/schema/text_options.h"
#include "scrivel/store/store_reader.h"
#include "scrivel/store/store_writer.h"
#include "src/base/endian.h"
#include "src/base/base_testing.h"

namespace {

namespace fs = std::filesystem;
using scrivel::schema::Field;
using scrivel::schema::document::CompactDoc;
using scrivel::schema::document::OwnedValue;

// The fetches made in one iteration, not in the whole run; the rate counters scale it by the
// iteration count.
constexpr std::size_t NUM_FETCHES = 200'000;
constexpr std::size_t READER_CACHE_BLOCKS = 100;  // the index reader's default
// The store's block size: the index setting's default unless --block_size
// gives another, to see what it trades between size and fetch time.
std::size_t g_block_size = scrivel::store::DEFAULT_BLOCK_SIZE;

// The engine is an argument of shared benchmark functions, so each one runs with the same corpus,
// ids and counters.
enum class Engine { DocStore, Sqlite, Xapian };
// Full entries, or documents that hold only their id (as the system's text
// search stores the record id of each hit).
enum class Content { Entry, Id };

// These strings go into the benchmark names and the folder names, and SummaryReporter looks its
// results up by them, so a change here must be made there too.
const char* engine_name(Engine engine) {
  switch (engine) {
    case Engine::DocStore: return "docstore";
    case Engine::Sqlite: return "sqlite";
    case Engine::Xapian: return "xapian";
  }
  return "?";
}

// The input shared by all engines. The entries are views, not copies, so the text behind them must
// stay in memory as long as the corpus does.
struct Corpus {
  std::vector<std::string_view> entries = bench::gcide_entries();
  std::uint64_t raw_bytes = 0;
  scrivel::schema::Schema schema;
  Field entry_field{0};
  Field id_field{0};

  // The field handles start as placeholders and get their real values by name once the schema is
  // built; raw_bytes is the base for the text rate and the file/raw ratio.
  Corpus() : schema(make_schema()) {
    for (const std::string_view e : entries) raw_bytes += e.size();
    entry_field = schema.get_field("entry");
    id_field = schema.get_field("id");
  }

  static scrivel::schema::Schema make_schema() {
    scrivel::schema::SchemaBuilder builder;
    builder.add_text_field("entry", scrivel::schema::TextOptions() | scrivel::schema::STORED);
    builder.add_field(scrivel::schema::FieldEntry(
        "id", scrivel::schema::FieldType::u64(scrivel::schema::NumericOptions().set_stored())));
    return builder.build();
  }

  std::size_t size() const { return entries.size(); }
  // The bytes SQLite and Xapian keep for document i.
  std::string_view payload(Content content, std::size_t i, std::uint8_t (&id_buf)[8]) const {
    // The result is a view, either of the corpus or of the caller's buffer. In the second case the
    // next call with the same buffer overwrites it, so use it before asking for another document.
    if (content == Content::Entry) return entries[i];
    // Always eight bytes, lowest first: document 258 becomes 2, 1 and six zeros.
    ruvonex::base::store_le<std::uint64_t>(id_buf, i);
    return {reinterpret_cast<const char*>(id_buf), sizeof(id_buf)};
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// Takes both layouts: a single file as SQLite writes, or a folder whose regular files are added up
// at any depth. A path that doesn't exist counts as 0.
std::uint64_t size_on_disk(const fs::path& path) {
  if (!fs::is_directory(path)) return fs::exists(path) ? fs::file_size(path) : 0;
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(path))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Done and row are accepted next to OK because the same check serves sqlite3_step. Call it right
// after the call it checks, since the message is that of the connection's latest error.
void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void sqlite_exec(sqlite3* db, const char* sql) {
  sqlite_check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// Writes the corpus to `path` (a folder for the store and Xapian, a file
// for SQLite); returns when it is durable.
void write_corpus(Engine engine, Content content, const fs::path& path) {
  const Corpus& c = corpus();
  // One buffer for all documents; each round overwrites it, after the engine has finished with the
  // document before.
  std::uint8_t id_buf[8];
  switch (engine) {
    case Engine::DocStore: {
      fs::create_directories(path);
      auto dir = scrivel::directory::MmapDirectory::open(path.string());
      scrivel::store::StoreWriter writer(dir.open_write("store"), scrivel::store::Compressor::Lz4,
                                         g_block_size, true);
      for (std::size_t i = 0; i < c.size(); ++i) {
        // Each document gets just one of the two fields, so the id variant measures the cost of
        // tiny documents.
        CompactDoc doc;
        if (content == Content::Entry) {
          doc.add_field_value(c.entry_field, c.entries[i]);
        } else {
          doc.add_field_value(c.id_field, OwnedValue::u64(i));
        }
        writer.store(doc, c.schema);
      }
      writer.close();  // the file is synced at its end
      return;
    }
    case Engine::Sqlite: {
      sqlite3* db = nullptr;
      sqlite_check(sqlite3_open(path.c_str(), &db), db, "open");
      // The journal mode can't be changed inside a transaction, so both settings come before
      // BEGIN. With FULL, the commit syncs the log, which makes the data durable as the comparison
      // requires.
      sqlite_exec(db, "PRAGMA journal_mode=WAL");
      sqlite_exec(db, "PRAGMA synchronous=FULL");
      sqlite_exec(db, "CREATE TABLE docs(id INTEGER PRIMARY KEY, body BLOB)");
      sqlite_exec(db, "BEGIN");
      sqlite3_stmt* insert = nullptr;
      sqlite_check(sqlite3_prepare_v2(db, "INSERT INTO docs(id, body) VALUES (?, ?)", -1, &insert, nullptr),
                   db, "prepare");
      for (std::size_t i = 0; i < c.size(); ++i) {
        const std::string_view body = c.payload(content, i, id_buf);
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        // SQLITE_STATIC tells SQLite not to copy the bytes, so they must stay unchanged until the
        // step below has run. They do: entries live in the corpus, and id_buf is rewritten only in
        // the next round.
        sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        sqlite_check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
      }
      // The statement has to be gone before the connection can close.
      sqlite3_finalize(insert);
      sqlite_exec(db, "COMMIT");
      // Closing the last connection moves the log into the database file and removes it, so
      // measuring that one file afterwards gives the full size.
      sqlite3_close(db);
      return;
    }
    case Engine::Xapian: {
      // Overwriting makes each call start from an empty database, whatever the path held before.
      Xapian::WritableDatabase db(path.string(), Xapian::DB_CREATE_OR_OVERWRITE);
      for (std::size_t i = 0; i < c.size(); ++i) {
        Xapian::Document doc;
        // Only the data is set and no terms are added, so Xapian works as a plain document store
        // here, without indexing.
        doc.set_data(std::string(c.payload(content, i, id_buf)));
        db.add_document(doc);  // document ids count from 1
      }
      db.commit();
      db.close();
      return;
    }
  }
}

// The fetch benchmarks' databases, written once.
struct Written {
  ruvonex::base::testing::TempDir root;
  // Gives each pair its own place, such as "docstore_entry" or "sqlite_id". Writing and fetching
  // both go through this method, so they can't disagree on the path.
  fs::path path(Engine engine, Content content) const {
    return root / (std::string(engine_name(engine)) + (content == Content::Entry ? "_entry" : "_id"));
  }
  // Writes all six databases. The folder is a member and so exists before this body asks for paths
  // in it.
  Written() {
    for (const Engine e : {Engine::DocStore, Engine::Sqlite, Engine::Xapian})
      for (const Content c : {Content::Entry, Content::Id}) write_corpus(e, c, path(e, c));
  }
};

// Filled on the first call, which only the fetch and LZ4 benchmarks make, before their timed
// loops; a run filtered to the write benchmarks skips this work.
const Written& written() {
  static const Written w;
  return w;
}

// The fixed seed gives each engine the same ids in the same order. The corpus must not be empty,
// or size() - 1 would wrap around; callers check corpus_missing first.
std::vector<std::uint32_t> random_ids() {
  std::mt19937 rng(20240);
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(corpus().size() - 1));
  std::vector<std::uint32_t> ids(NUM_FETCHES);
  for (auto& id : ids) id = pick(rng);
  return ids;
}

// When it returns true the run is already marked as failed, and the caller must return at once,
// before it uses the corpus or starts its loop.
bool corpus_missing(benchmark::State& state) {
  if (!corpus().entries.empty()) return false;
  state.SkipWithError(bench::gcide_missing("entries").c_str());
  return true;
}

// Fetching passes the usual number of cached blocks; BM_lz4_block passes 0, as it decompresses the
// blocks itself.
scrivel::store::StoreReader open_store(const fs::path& folder, std::size_t cache_blocks) {
  auto dir = scrivel::directory::MmapDirectory::open(folder.string());
  return scrivel::store::StoreReader::open(dir.open_read("store"), cache_blocks);
}

void BM_write(benchmark::State& state, Engine engine, Content content) {
  if (corpus_missing(state)) return;
  const Corpus& c = corpus();
  ruvonex::base::testing::TempDir scratch;
  fs::path out;
  int run = 0;
  for (auto _ : state) {
    // Deleting the previous output is kept out of the time. Each iteration writes to a new path,
    // and the last output stays in place so that its size can be read after the loop.
    state.PauseTiming();
    if (!out.empty()) fs::remove_all(out);
    out = scratch / ("run" + std::to_string(run++));
    state.ResumeTiming();
    write_corpus(engine, content, out);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(c.size()), benchmark::Counter::kIsIterationInvariantRate);
  const double bytes = static_cast<double>(size_on_disk(out));
  state.counters["file_MB"] = bytes / 1e6;
  // The two figures against the raw text make sense for full entries only, since id documents
  // contain none of it.
  if (content == Content::Entry) {
    state.counters["text_MB/s"] = benchmark::Counter(static_cast<double>(c.raw_bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file/raw"] = bytes / static_cast<double>(c.raw_bytes);
  }
}

void BM_fetch(benchmark::State& state, Engine engine, Content content) {
  if (corpus_missing(state)) return;
  // The first call writes the databases, so it must stay ahead of the timed loop.
  const fs::path path = written().path(engine, content);
  const std::vector<std::uint32_t> ids = random_ids();
  std::uint64_t checksum = 0;
  switch (engine) {
    case Engine::DocStore: {
      const Corpus& c = corpus();
      // Opened once, so the block cache stays warm from one iteration to the next.
      const auto reader = open_store(path, READER_CACHE_BLOCKS);
      for (auto _ : state) {
        for (const std::uint32_t id : ids) {
          const CompactDoc doc = reader.get(id);
          if (content == Content::Entry) {
            // Adding up lengths, or ids below, gives each fetched document a use and proves that
            // its field can be read.
            checksum += doc.get_first(c.entry_field)->as_str()->size();
          } else {
            checksum += *doc.get_first(c.id_field)->as_value().as_u64();
          }
        }
      }
      // Covers all iterations together: 150 hits and 50 misses give 0.75.
      state.counters["cache_hit"] = static_cast<double>(reader.cache().hits()) /
                                    static_cast<double>(reader.cache().hits() + reader.cache().misses());
      break;
    }
    case Engine::Sqlite: {
      sqlite3* db = nullptr;
      sqlite_check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
      sqlite3_stmt* select = nullptr;
      sqlite_check(sqlite3_prepare_v2(db, "SELECT body FROM docs WHERE id = ?", -1, &select, nullptr), db, "prepare");
      for (auto _ : state) {
        for (const std::uint32_t id : ids) {
          sqlite3_bind_int64(select, 1, id);
          if (sqlite3_step(select) == SQLITE_ROW) {
            const void* body = sqlite3_column_blob(select, 0);
            // The blob pointer is valid only until the reset below, so it is used here, and marked
            // as used so that the read isn't dropped.
            benchmark::DoNotOptimize(body);
            checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(select, 0));
          }
          sqlite3_reset(select);
        }
      }
      sqlite3_finalize(select);
      sqlite3_close(db);
      break;
    }
    case Engine::Xapian: {
      Xapian::Database db(path.string());
      for (auto _ : state) {
        // Documents were added in order and Xapian counts from 1, so document 0 of the corpus has
        // id 1.
        for (const std::uint32_t id : ids) checksum += db.get_document(id + 1).get_data().size();
      }
      break;
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["fetches/s"] = benchmark::Counter(static_cast<double>(ids.size()), benchmark::Counter::kIsIterationInvariantRate);
  // The same rate turned upside down, in seconds per fetch: 400,000 fetches a second are 2.5
  // microseconds each.
  state.counters["per_fetch"] = benchmark::Counter(
      static_cast<double>(ids.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// LZ4 alone: every stored block of the full-entry store decompressed once.
void BM_lz4_block(benchmark::State& state) {
  if (corpus_missing(state)) return;
  const auto reader = open_store(written().path(Engine::DocStore, Content::Entry), 0);
  // The checkpoints give the byte range of each block. The slices are gathered before the loop, so
  // the loop itself does nothing but decompress.
  const std::vector<scrivel::store::Checkpoint> blocks = reader.checkpoints();
  std::vector<scrivel::common::SharedBytes> stored;
  std::uint64_t compressed = 0, decompressed = 0;
  for (const auto& b : blocks) {
    stored.push_back(reader.block_data().read_bytes_slice({b.byte_start, b.byte_end}));
    compressed += stored.back().len();
  }
  for (auto _ : state) {
    // Restarted for each pass, so that the sizes and the ratio below describe the store once and
    // not once per iteration.
    decompressed = 0;
    for (const auto& s : stored) decompressed += scrivel::store::decompress_block(reader.decompressor(), s).len();
  }
  const double n = static_cast<double>(blocks.size());
  state.counters["blocks"] = n;
  state.counters["per_block"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["out_MB/s"] = benchmark::Counter(static_cast<double>(decompressed) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["block_KiB"] = static_cast<double>(decompressed) / n / 1024.0;
  // Compressed over decompressed, so smaller is better: 6,000 bytes for 16,000 give 0.375.
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(decompressed);
}

void register_benchmarks() {
  for (const Content content : {Content::Entry, Content::Id}) {
    const std::string what = content == Content::Entry ? "entry" : "id";
    for (const Engine engine : {Engine::DocStore, Engine::Sqlite, Engine::Xapian}) {
      // The name must have the form "write_<content>/<engine>", as the summary searches for
      // exactly that. Real time is used because the store compresses on another thread and syncing
      // mostly waits, neither of which shows in this thread's CPU time.
      benchmark::RegisterBenchmark(("write_" + what + "/" + engine_name(engine)).c_str(), BM_write, engine, content)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(2.0);
    }
  }
  for (const Content content : {Content::Entry, Content::Id}) {
    const std::string what = content == Content::Entry ? "entry" : "id";
    for (const Engine engine : {Engine::DocStore, Engine::Sqlite, Engine::Xapian}) {
      benchmark::RegisterBenchmark(("fetch_" + what + "/" + engine_name(engine)).c_str(), BM_fetch, engine, content)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("lz4_block/docstore", BM_lz4_block)->Unit(benchmark::kMillisecond);
}

// Keeps the console output and remembers each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Called by the library as results come in. Failed runs and aggregates such as means are passed
  // over, so the summary holds plain measurements; when a benchmark is repeated, the last run
  // replaces the earlier ones.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // The function name is the registered name without suffixes such as the minimum time or
      // "real_time", so the lookups in print_summary match.
      Result& r = results_[run.run_name.function_name];
      r.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // Rates are already worked out by the library at this point, so the values can be printed
      // and divided as they are.
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Call it after all benchmarks have run. Whatever a filter left out is simply missing from the
  // output.
  void print_summary() const {
    std::printf("\nSummary (ratios: the document store / the other engine)\n");
    for (const char* what : {"entry", "id"}) {
      const std::string w = std::string("write_") + what + "/";
      // The targets follow the order SQLite, Xapian: at least 4 and 10 times their rate. They
      // apply to full entries; an empty list prints no target.
      line("write " + std::string(what) + " docs/s", w, "docs/s", true,
           std::string(what) == "entry" ? std::vector<double>{4.0, 10.0} : std::vector<double>{});
      line("write " + std::string(what) + " file size", w, "file_MB", false, {});
      const std::string f = std::string("fetch_") + what + "/";
      line("fetch " + std::string(what) + " fetches/s", f, "fetches/s", true, {});
    }
    if (const Result* store = find("write_entry/docstore")) {
      std::printf("  file / raw text: docstore %.3f", counter(*store, "file/raw"));
      for (const char* other : {"sqlite", "xapian"})
        if (const Result* r = find(std::string("write_entry/") + other)) std::printf(", %s %.3f", other, counter(*r, "file/raw"));
      std::printf("\n");
    }
    // per_block is in seconds, so 0.00001 prints as 10.00 us.
    if (const Result* lz4 = find("lz4_block/docstore"))
      std::printf("  LZ4: %.2f us per %.1f KiB block, compressed to %.3f\n", counter(*lz4, "per_block") * 1e6,
                  counter(*lz4, "block_KiB"), counter(*lz4, "ratio"));
  }

 private:
  struct Result {
    double seconds = 0;
    std::map<std::string, double> counters;
  };

  // Null means that the benchmark didn't run or failed, and callers leave its part out.
  const Result* find(const std::string& name) const {
    const auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  }
  // A missing counter reads as 0, which line() takes as a reason to skip the other engine.
  static double counter(const Result& r, const std::string& name) {
    const auto it = r.counters.find(name);
    return it == r.counters.end() ? 0.0 : it->second;
  }

  // One line: the store's figure and its ratio to SQLite's and Xapian's;
  // `targets` are the least ratios wanted against them, when given.
  void line(const std::string& label, const std::string& prefix, const std::string& name, bool higher_is_better,
            const std::vector<double>& targets) const {
    const Result* store = find(prefix + "docstore");
    // Without the store's own figure there is nothing to compare, so the whole line is dropped.
    if (store == nullptr) return;
    const double ours = counter(*store, name);
    std::printf("  %-28s docstore %12.1f", label.c_str(), ours);
    const char* others[] = {"sqlite", "xapian"};
    for (std::size_t i = 0; i < 2; ++i) {
      const Result* r = find(prefix + others[i]);
      // Skips engines without a result, and a zero that would otherwise be the divisor below.
      if (r == nullptr || counter(*r, name) == 0) continue;
      const double theirs = counter(*r, name);
      // The ratio is always the store's figure over the other's, so its meaning turns with the
      // measure: 12 MB against 24 MB gives 0.50, which is good for a size and would be bad for a
      // rate.
      std::printf(" | %s %12.1f, ratio %.2f", others[i], theirs, ours / theirs);
      if (i < targets.size()) std::printf(" (want >= %.0f)", targets[i]);
    }
    std::printf(higher_is_better ? "  (higher is better)\n" : "  (lower is better)\n");
  }

  // Keyed by registered name, such as "fetch_id/sqlite".
  std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
  // One commit for the whole load: Xapian otherwise commits every 10,000
  // documents on its own.
  ::setenv("XAPIAN_FLUSH_THRESHOLD", "100000000", 1);
  // Takes this program's own option out of argv before the library sees it, which would otherwise
  // reject it as unknown. Kept arguments move down: with the block size first and a filter second,
  // the filter ends at position 1 and argc is 2.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view BLOCK_SIZE = "--block_size=";
    if (arg.starts_with(BLOCK_SIZE)) {
      // Set before any benchmark runs, so every store of this run is written with the same block
      // size.
      g_block_size = std::stoul(std::string(arg.substr(BLOCK_SIZE.size())));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Removes the options the library knows from argv; whatever is left is reported below and ends
  // the program with 1.
  benchmark::Initialize(&argc, argv);
  if (g_block_size != scrivel::store::DEFAULT_BLOCK_SIZE)
    benchmark::AddCustomContext("docstore_block_size", std::to_string(g_block_size));
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  // Colour codes are used only when the output is a terminal, so a redirected report stays plain
  // text.
  SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                     : benchmark::ConsoleReporter::OO_Tabular);
  // The same reporter object collects the results and prints them afterwards, so the summary has
  // to come after this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
