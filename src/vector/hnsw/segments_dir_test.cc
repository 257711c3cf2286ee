/*
 * Checks the manifest and merge record texts on their own, then how SegmentManager saves to and
 * loads from real scratch directories. A directory test usually builds a manager with batched,
 * saves it, changes or damages files on disk, and loads the directory again. It then compares
 * counters, search hits, the sorted file listing or the error text. The merge policy used by
 * default keeps the frozen segments apart, so ids, file names and generations can be worked out
 * from the number of batches.
 */
#include "src/vector/hnsw/segments_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw/data_testing.h"
#include "src/vector/hnsw/files_testing.h"

namespace ruvonex::vector::hnsw::segment_manager::segments_dir_test {
namespace {

namespace fs = std::filesystem;
using testing::clustered;
using testing::read_text;
using testing::ScratchDir;
using testing::spans;
using testing::write_text;

// With both segment limits at the largest size_t, no real segment count reaches them, and the
// tests can rely on each batch staying a segment of its own.
merge::MergePolicy never_merge() {
  merge::MergePolicy p;
  p.min_segments = p.max_segments = std::numeric_limits<std::size_t>::max();
  return p;
}

// A manager with `batches` frozen segments of `per` vectors each.
SegmentManager batched(const std::vector<std::vector<float>>& base, std::size_t batches, std::size_t per,
                       const merge::MergePolicy& policy = never_merge()) {
  // `base` must not be empty, because its first vector sets the dimensions, and it must hold at
  // least batches * per vectors for the subspans below.
  SegmentManager m = SegmentManager::with_merge_policy(SegmentConfig::new_config(base[0].size()), policy);
  auto vs = spans(base);
  std::vector<std::uint32_t> slots(base.size());
  // Vector 5 gets slot 15, so a slot can be told from a position. Tests that insert further
  // vectors by hand continue the same numbering.
  for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = 3 * i;
  for (std::size_t b = 0; b < batches; ++b) {
    // Batch b takes the vectors from b * per up to (b + 1) * per: with per = 120, batch 1 takes
    // 120 to 239. Vectors beyond the last batch are left to the caller.
    m.insert_batch_parallel_from_refs(std::span(vs).subspan(b * per, per), std::span(slots).subspan(b * per, per));
  }
  return m;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order. Sorting goes by bytes, which puts "segment_.bin"
  // before "segment_0.bin".
  std::sort(names.begin(), names.end());
  return names;
}

// The tests compare these pairs with exact float equality, so two managers agree only when they
// return the same slots in the same order with equal distances.
std::vector<std::pair<std::uint32_t, float>> hits(const SegmentManager& m, std::span<const float> q) {
  std::vector<std::pair<std::uint32_t, float>> out;
  for (const auto& h : m.read_view()->search(q, 10, 500)) out.emplace_back(h.slot, h.distance);
  return out;
}

// Pins the text byte for byte. Values not set here, such as max_segments 8 and m 16, come from the
// structs' defaults, so changing a default changes the expected text too.
TEST(Manifest, TextIsSortedAndIndented) {
  ManifestContents m;
  m.config = SegmentConfig::new_config(64).with_distance(Metric::InnerProduct);
  // 0.1f is not exactly 0.1; widened to double it prints as 0.10000000149011612, which narrows
  // back to the same float.
  m.merge_policy.size_ratio_threshold = 0.1f;
  m.next_segment_id = 7;
  m.generation = 12;
  m.segment_ids = {3, 6};
  // 4294967295 is the largest 32-bit checksum and must be accepted; one more is refused further
  // down.
  m.segment_crcs = {{3, 4294967295u}, {6, 17}};
  EXPECT_EQ(manifest_text(m),
            "{\n"
            "  \"dimensions\": 64,\n"
            "  \"distance_fn\": \"InnerProduct\",\n"
            "  \"generation\": 12,\n"
            "  \"merge_policy\": {\n"
            "    \"enabled\": true,\n"
            "    \"max_segments\": 8,\n"
            "    \"min_segments\": 2,\n"
            "    \"min_vectors\": 1000,\n"
            "    \"size_ratio_threshold\": 0.10000000149011612\n"
            "  },\n"
            "  \"next_segment_id\": 7,\n"
            "  \"params\": {\n"
            "    \"ef_construction\": 100,\n"
            "    \"m\": 16,\n"
            "    \"max_level\": 8\n"
            "  },\n"
            "  \"quantization_mode\": \"none\",\n"
            "  \"segment_capacity\": 100000,\n"
            "  \"segment_crcs\": {\n"
            "    \"3\": 4294967295,\n"
            "    \"6\": 17\n"
            "  },\n"
            "  \"segment_ids\": [\n"
            "    3,\n"
            "    6\n"
            "  ],\n"
            "  \"use_quantization\": false,\n"
            "  \"version\": 1\n"
            "}");
  // Infinity is written as null, and null reads back as the default of 4.0, so this one field does
  // not survive the round trip.
  m.merge_policy.size_ratio_threshold = std::numeric_limits<float>::infinity();
  const auto back = parse_manifest(manifest_text(m), "m");
  EXPECT_EQ(back.merge_policy.size_ratio_threshold, 4.0f);
  EXPECT_EQ(back.segment_ids, m.segment_ids);
  EXPECT_EQ(back.segment_crcs, m.segment_crcs);
  EXPECT_EQ(back.config.distance_fn, Metric::InnerProduct);
  // A checksum that does not read as one is refused, not dropped.
  for (const char* crcs : {R"("segment_crcs": [])", R"("segment_crcs": {"x": 1})",
                           R"("segment_crcs": {"1": 4294967296})", R"("segment_crcs": {"1": -1})"}) {
    // The four cases are an array in place of the object, a key that is not a number, a value one
    // past 32 bits, and a negative value.
    EXPECT_THROW(parse_manifest(std::string("{") + crcs + "}", "m"), HNSWError) << crcs;
  }
  // A missing key is no damage and gives an empty map.
  EXPECT_TRUE(parse_manifest("{}", "m").segment_crcs.empty());
}

// One document mixes good and bad values to show that a bad one affects its own field alone:
// "dimensions" is still read beside a "generation" of the wrong type.
TEST(Manifest, MissingOrMistypedValuesTakeTheirDefaults) {
  const auto m = parse_manifest(
      R"({"distance_fn": "NegativeDotProduct", "params": {"max_level": 264, "m": -3},
          "segment_ids": [1, "x", -2, 4.0, 5.5], "quantization_mode": "none", "use_quantization": true,
          "generation": "9", "dimensions": 32})",
      "m");
  EXPECT_EQ(m.config.distance_fn, Metric::InnerProduct);
  // 264 is 256 + 8, and only the low byte is kept.
  EXPECT_EQ(m.config.params.max_level, 8);
  EXPECT_EQ(m.config.params.m, 16u);
  // 4.0 is whole and counts as 4; the string, the negative number and 5.5 are skipped.
  EXPECT_EQ(m.segment_ids, (std::vector<std::uint64_t>{1, 4}));
  // "use_quantization" is enough by itself, even against a "quantization_mode" of "none".
  EXPECT_TRUE(m.config.quantization);
  EXPECT_EQ(m.generation, 0u);
  EXPECT_EQ(m.config.dimensions, 32u);
  EXPECT_EQ(m.config.segment_capacity, 100000u);
  EXPECT_EQ(m.merge_policy.min_vectors, 1000u);
  // A null threshold keeps its default while its neighbour in the same object is still read.
  const auto d = parse_manifest(R"({"merge_policy": {"size_ratio_threshold": null, "min_vectors": 5}})", "m");
  EXPECT_EQ(d.config.dimensions, 128u);
  EXPECT_EQ(d.merge_policy.size_ratio_threshold, 4.0f);
  EXPECT_EQ(d.merge_policy.min_vectors, 5u);
  // Valid JSON that is not an object is refused, and so are dimensions above 2^28.
  EXPECT_THROW(parse_manifest("[1, 2]", "m"), HNSWError);
  EXPECT_THROW(parse_manifest(R"({"dimensions": 99999999999})", "m"), HNSWError);
  const auto r = parse_pending_merge(R"({"source_ids": [1, 2]})");
  EXPECT_EQ(r.merged_segment_id, std::numeric_limits<std::uint64_t>::max());
}

// Any exception other than HNSWError escapes the handlers and fails the test. The generator has a
// fixed seed, so each run flips the same bits.
TEST(Manifest, TruncatedAndBitFlippedTextIsRefusedOrRead) {
  ManifestContents m;
  m.config = SegmentConfig::new_config(8);
  m.segment_ids = {0, 1, 2};
  const std::string text = manifest_text(m);
  std::mt19937 rng(7);
  // Covers each proper prefix, the empty text included. An error has to name the file it came
  // from.
  for (std::size_t n = 0; n < text.size(); ++n) {
    try {
      parse_manifest(text.substr(0, n), "manifest.json");
    } catch (const HNSWError& e) {
      EXPECT_NE(std::string(e.what()).find("manifest.json"), std::string::npos);
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::string t = text;
    // Flips one bit of one byte. The result may still be valid JSON, for instance with a digit
    // changed, so both reading and refusing are acceptable.
    t[rng() % t.size()] ^= static_cast<char>(1u << (rng() % 8));
    try {
      const auto back = parse_manifest(t, "manifest.json");
      // A flip can alter the number of dimensions, but whatever is read has passed the upper
      // bound.
      EXPECT_LE(back.config.dimensions, std::size_t{1} << 28);
    } catch (const HNSWError& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to parse manifest: manifest.json"), std::string::npos);
    }
  }
}

// Two batches freeze 240 vectors and the last 60 go in one by one, so save has to freeze them into
// a third segment before it can write everything to files.
TEST(SegmentsDir, SaveAndLoadKeepSearchesAndCounters) {
  ScratchDir dir;
  auto base = clustered(300, 8, 1);
  SegmentManager m = batched(base, 2, 120);
  for (std::uint32_t i = 240; i < 300; ++i) m.insert_with_slot(base[i], 3 * i);
  m.save(dir.path());
  EXPECT_EQ(m.generation(), 5u);  // two batches, freeze (2), save
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"manifest.json", "segment_0.bin", "segment_1.bin", "segment_2.bin"}));
  SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  // Loading does not count as a change, so the generation stays as saved.
  EXPECT_EQ(loaded.generation(), 5u);
  EXPECT_EQ(loaded.next_segment_id(), 3u);
  EXPECT_EQ(loaded.len(), 300u);
  // What was mutable before the save comes back frozen.
  EXPECT_EQ(loaded.mutable_len(), 0u);
  // The largest size_t survives because it is written as an unsigned integer; a double could not
  // hold it exactly.
  EXPECT_EQ(loaded.merge_policy().min_segments, std::numeric_limits<std::size_t>::max());
  // The queries 0, 31, up to 279 fall into all three segments, whose ranges start at 0, 120 and
  // 240.
  for (std::size_t i = 0; i < 300; i += 31) EXPECT_EQ(hits(loaded, base[i]), hits(m, base[i]));
  // Saving again writes no segment file (the files keep their inodes) and
  // raises the generation by one.
  struct stat before;
  // A file replaced through a temporary name and a rename would get a new inode, so an equal inode
  // shows that it was left alone.
  ASSERT_EQ(::stat((dir / "segment_1.bin").c_str(), &before), 0);
  loaded.save(dir.path());
  struct stat after;
  ASSERT_EQ(::stat((dir / "segment_1.bin").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(parse_manifest(read_text(dir / "manifest.json"), "m").generation, 6u);
}

// Save deletes files whose names parse as segment ids it does not list, such as segment_12.bin,
// and leftover temporary files. It keeps names that do not parse, unrelated files and the pending
// merge record, and it overwrites segment_0.bin, which is its own.
TEST(SegmentsDir, SaveRemovesStaleFilesOnly) {
  ScratchDir dir;
  auto base = clustered(200, 4, 2);
  SegmentManager m = batched(base, 1, 200);
  fs::create_directories(dir.path());
  for (const char* name : {"segment_12.bin", "segment_x.bin", "segment_.bin", "pending_merge.meta",
                           "segment_0.bin.tmp", "manifest.json.tmp", "notes.txt"}) {
    write_text(dir / name, "stale");
  }
  m.save(dir.path());
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"manifest.json", "notes.txt", "pending_merge.meta", "segment_.bin",
                                      "segment_0.bin", "segment_x.bin"}));
  // A manager without segments lists none and removes every segment file.
  SegmentManager empty = SegmentManager::create(SegmentConfig::new_config(4));
  empty.save(dir.path());
  EXPECT_EQ(parse_manifest(read_text(dir / "manifest.json"), "m").segment_ids, std::vector<std::uint64_t>{});
  // The file came from the earlier manager, and a manifest with no ids makes it stale.
  EXPECT_FALSE(fs::exists(dir / "segment_0.bin"));
}

// A folder that is not empty stands where save must create or rename a file.
TEST(SegmentsDir, SaveFailuresNameTheStepAndTheFile) {
  // `obstacle` is the name the folder takes, `error` is the full message with % in place of the
  // scratch path, and `left` is the listing after the failed save.
  struct Case {
    const char* obstacle;
    std::string error;  // after the scratch folder's path
    std::vector<std::string> left;
  };
  // The listings show the order of the steps: segment files are written before the manifest, so
  // segment_0.bin is already in place when a manifest step fails, and no manifest exists when a
  // segment step fails.
  const std::vector<Case> cases = {
      {"manifest.json.tmp",
       "Storage error: Failed to create manifest temp file: IO error: %/manifest.json.tmp: Is a "
       "directory",
       {"manifest.json.tmp", "segment_0.bin"}},
      {"manifest.json",
       "Storage error: Failed to rename manifest file: %/manifest.json: Is a directory",
       {"manifest.json", "segment_0.bin"}},
      {"segment_0.bin.tmp", "IO error: %/segment_0.bin.tmp: Is a directory", {"segment_0.bin.tmp"}},
      {"segment_0.bin",
       "Storage error: Failed to rename segment file: %/segment_0.bin: Is a directory",
       {"segment_0.bin"}},
  };
  auto base = clustered(100, 4, 2);
  for (const auto& c : cases) {
    ScratchDir dir;
    SegmentManager m = batched(base, 1, 100);
    // The inner folder keeps the obstacle from being deleted by a plain remove, which would
    // succeed on an empty folder.
    fs::create_directories(dir / c.obstacle / "inside");
    std::string expected = c.error;
    // Each message holds exactly one %, so replacing the first is enough.
    expected.replace(expected.find('%'), 1, dir.path().string());
    try {
      m.save(dir.path());
      ADD_FAILURE() << c.obstacle << ": no error";
    } catch (const HNSWError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    // A failed rename leaves no temporary file behind.
    EXPECT_EQ(names_in(dir.path()), c.left) << c.obstacle;
  }
}

// A directory without a manifest is an error and does not load as an empty manager. The message
// carries the full path and the system's reason.
TEST(SegmentsDir, AMissingManifestIsNamedWhenLoading) {
  ScratchDir dir;
  try {
    SegmentManager::load_mmap(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const HNSWError& e) {
    EXPECT_EQ(std::string(e.what()), "Storage error: Failed to read manifest: IO error: " +
                                         (dir / "manifest.json").string() +
                                         ": No such file or directory");
  }
}

// A file this manager neither wrote nor loaded is never taken for one of its
// segments: new ids are numbered past the files found, and a file with the
// name of a segment is overwritten.
TEST(SegmentsDir, ForeignSegmentFilesAreNeverAdopted) {
  ScratchDir dir;
  auto base = clustered(300, 4, 3);
  auto other = clustered(100, 4, 4);
  batched(other, 1, 100).save(dir.path());  // segment_0.bin of another engine
  SegmentManager m = batched(base, 1, 300);  // its own segment 0, made before it knew the directory
  // Both managers call their segment 0, so this save has to write its own data over the other's
  // file.
  m.save(dir.path());
  SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  // 300 vectors, not 100, shows that the file on disk is this manager's.
  EXPECT_EQ(loaded.len(), 300u);
  EXPECT_EQ(hits(loaded, base[17]), hits(m, base[17]));

  SegmentManager fresh = SegmentManager::create(SegmentConfig::new_config(4));
  // Given before the first flush, so the manager sees segment_0.bin in the directory before it
  // assigns an id.
  fresh.set_pending_merge_dir(dir.path());
  fresh.insert_with_slot(other[0], 1);
  fresh.flush();
  // Id 0 is taken by the file found, so numbering starts at 1.
  EXPECT_EQ(fresh.read_view()->frozen()[0]->id(), 1u);
}

// The database pairs a directory with its main file by generation, so a
// new engine saving where an earlier one saved never writes a generation
// the directory has shown before, however few changes it has counted.
TEST(SegmentsDir, GenerationContinuesPastTheDirectorysManifest) {
  ScratchDir dir;
  auto base = clustered(40, 4, 5);
  SegmentManager first = batched(base, 2, 20);
  // Two batches and four saves bring the directory to generation 6, well ahead of the single batch
  // each fresh manager below has counted.
  for (int i = 0; i < 4; ++i) first.save(dir.path());

  // A manager can learn of the directory at the save itself or beforehand; both ways must continue
  // its numbering.
  const struct {
    const char* name;
    bool knows_the_directory_first;
  } cases[] = {{"saved into the directory", false}, {"given the directory first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each round, because both cases use the same directory and the second starts
    // from what the first wrote.
    const std::uint64_t before = parse_manifest(read_text(dir / "manifest.json"), "m").generation;
    SegmentManager fresh = batched(base, 1, 40);
    // Guards the setup: if the fresh manager were already ahead, the test would pass without the
    // directory's generation being considered.
    ASSERT_LT(fresh.generation() + 1, before);  // its own count would repeat an earlier one
    if (c.knows_the_directory_first) fresh.set_pending_merge_dir(dir.path());
    fresh.save(dir.path());
    const std::uint64_t now = parse_manifest(read_text(dir / "manifest.json"), "m").generation;
    EXPECT_GT(now, before);
    // The manager in memory must adopt the number it wrote, or it would disagree with its own
    // directory.
    EXPECT_EQ(fresh.generation(), now);
    EXPECT_EQ(SegmentManager::load_mmap(dir.path()).generation(), now);
  }
}

// Builds by hand what a background merge leaves on disk: the merged segment file and its record,
// beside a manifest that still lists the sources. The load has to swap the sources for the merged
// segment and clean up after it.
TEST(SegmentsDir, MergeRecordIsAppliedAtLoadWhenItFits) {
  ScratchDir dir;
  auto base = clustered(240, 6, 5);
  SegmentManager m = batched(base, 2, 120);
  m.save(dir.path());
  const std::uint64_t saved_generation = m.generation();
  const auto snapshot = m.published_frozen_snapshot();
  auto merged_index = build_merged_index(m.config(), collect_from_segments(snapshot.segments));
  // Id 9 leaves a gap after 0 and 1, so the next id of 10 checked below must come from the merged
  // id and not from the number of segments.
  FrozenSegment(std::move(merged_index.first), 9).save(dir / "segment_9.bin");
  // The total is the node count of both sources, 2 * 120.
  write_pending_merge_record(dir.path(), {9, {0, 1}, 240});
  // Kept because the load deletes the sources and the record, and the second half of the test puts
  // them back.
  const auto source_0 = testing::read_all(dir / "segment_0.bin");
  const auto source_1 = testing::read_all(dir / "segment_1.bin");
  const std::string record = read_text(dir / "pending_merge.meta");
  SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(loaded.read_view()->frozen_count(), 1u);
  EXPECT_EQ(loaded.read_view()->frozen()[0]->id(), 9u);
  // Applying the merge counts as one change.
  EXPECT_EQ(loaded.generation(), saved_generation + 1);
  EXPECT_EQ(loaded.next_segment_id(), 10u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"manifest.json", "segment_9.bin"}));
  // The merged graph is built anew, yet it must give the same hits as the two separate segments.
  for (std::size_t i = 0; i < 240; i += 23) EXPECT_EQ(hits(loaded, base[i]), hits(m, base[i]));
  // The manifest names the merged segment, with its checksum, before the
  // sources go: the next load finds every file it lists.
  const ManifestContents written = parse_manifest(read_text(dir / "manifest.json"), "m");
  EXPECT_EQ(written.segment_ids, std::vector<std::uint64_t>{9});
  EXPECT_EQ(written.segment_crcs.at(9), FrozenSegment::file_crc(dir / "segment_9.bin"));
  EXPECT_EQ(written.generation, loaded.generation());
  EXPECT_EQ(SegmentManager::load_mmap(dir.path()).len(), 240u);
  // A load stopped after the new manifest and before the sources and the
  // record went: the record no longer applies, the sources are not read.
  testing::write_all(dir / "segment_0.bin", source_0);
  testing::write_all(dir / "segment_1.bin", source_1);
  write_text(dir / "pending_merge.meta", record);
  SegmentManager again = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(again.read_view()->frozen_count(), 1u);
  // The generation does not rise again, which shows that the merge was not applied twice.
  EXPECT_EQ(again.generation(), loaded.generation());
  EXPECT_FALSE(fs::exists(dir / "pending_merge.meta"));
  again.save(dir.path());
  // Source files the manifest no longer lists are gone once a save has run.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"manifest.json", "segment_9.bin"}));
}

// A record that cannot be applied must not make the load fail: the sources stay in use at the
// saved generation and the record is deleted.
TEST(SegmentsDir, MergeRecordsThatDoNotFitAreRemoved) {
  auto base = clustered(240, 6, 6);
  // The true total is 240, so 239 contradicts the sources. A missing "source_ids" reads as an
  // empty list, like the explicit one. The last text is cut short, which makes parse_pending_merge
  // throw.
  const std::vector<std::string> records = {
      R"({"merged_segment_id": 9, "source_ids": [0, 1], "total_vectors": 240})",  // merged file missing
      R"({"merged_segment_id": 9, "source_ids": [0, 1], "total_vectors": 239})",
      R"({"merged_segment_id": 9, "source_ids": [], "total_vectors": 240})",
      R"({"merged_segment_id": 9, "total_vectors": 240})",
      R"({"merged_segment_id": 9, "source_ids": [0, 1)",
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    ScratchDir dir;
    SegmentManager m = batched(base, 2, 120);
    m.save(dir.path());
    write_text(dir / "pending_merge.meta", records[i]);
    SegmentManager loaded = SegmentManager::load_mmap(dir.path());
    EXPECT_EQ(loaded.read_view()->frozen_count(), 2u) << i;
    EXPECT_EQ(loaded.generation(), m.generation()) << i;
    EXPECT_FALSE(fs::exists(dir / "pending_merge.meta")) << i;
  }
}

// Damages one thing after another in the same directory. Each expected message belongs to the
// first check that the current state fails, so the order of the steps matters.
TEST(SegmentsDir, DamagedDirectoriesFailWithTheFilesName) {
  auto base = clustered(300, 6, 7);
  ScratchDir dir;
  SegmentManager m = batched(base, 2, 150);
  m.save(dir.path());
  const std::string manifest = read_text(dir / "manifest.json");
  // Looks for a part of the message, since the text around it may carry more detail. The failure
  // for a load that succeeds is recorded without throwing, so the handler does not swallow it.
  const auto expect_failure = [&](const std::string& needle) {
    try {
      SegmentManager::load_mmap(dir.path());
      ADD_FAILURE() << "loaded; expected " << needle;
    } catch (const HNSWError& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  };
  write_text(dir / "manifest.json", manifest.substr(0, manifest.size() / 2));
  expect_failure("Failed to parse manifest: " + (dir / "manifest.json").string());
  std::string other = manifest;
  // 15 is the length of the replaced text. The manifest stays valid JSON, so the failure has to
  // come from comparing it with segment files that hold 6 dimensions.
  other.replace(other.find("\"dimensions\": 6"), 15, "\"dimensions\": 7");
  write_text(dir / "manifest.json", other);
  expect_failure("Segment file " + (dir / "segment_0.bin").string() + " does not match the manifest");
  // The good manifest goes back first, so that the next failure comes from the segment file.
  write_text(dir / "manifest.json", manifest);
  const auto seg = testing::read_all(dir / "segment_1.bin");
  // Keeps the first 300 bytes, which requires a file at least that long.
  testing::write_all(dir / "segment_1.bin", std::vector<std::byte>(seg.begin(), seg.begin() + 300));
  expect_failure((dir / "segment_1.bin").string());
  // A missing segment file must be named just as a truncated one is.
  fs::remove(dir / "segment_1.bin");
  expect_failure((dir / "segment_1.bin").string());
  fs::remove(dir / "manifest.json");
  // segment_1.bin is still missing too, but the manifest is read first and its error is the one
  // reported.
  expect_failure("Failed to read manifest: ");
}

// The manifest records each segment file's CRC-32, and a load reads no
// file that differs from it; a manifest without checksums (written before
// them) loads its files unchecked, and the next save records them.
TEST(SegmentsDir, SegmentFilesAreCheckedAgainstTheManifestsChecksums) {
  auto base = clustered(300, 6, 9);
  ScratchDir dir;
  SegmentManager m = batched(base, 2, 150);
  m.save(dir.path());
  const ManifestContents saved = parse_manifest(read_text(dir / "manifest.json"), "m");
  // Together with the lookups below, equal sizes mean that the listed ids and the checksums match
  // one to one.
  ASSERT_EQ(saved.segment_crcs.size(), saved.segment_ids.size());
  for (const std::uint64_t id : saved.segment_ids) {
    EXPECT_EQ(saved.segment_crcs.at(id), FrozenSegment::file_crc(dir / segment_file_name(id)));
  }
  const std::string manifest = read_text(dir / "manifest.json");
  auto seg = testing::read_all(dir / "segment_1.bin");
  // Flipping one bit in the middle leaves the file's size as it was. The same XOR further down
  // restores the original bytes.
  seg[seg.size() / 2] ^= std::byte{0x10};
  testing::write_all(dir / "segment_1.bin", seg);
  try {
    SegmentManager::load_mmap(dir.path());
    ADD_FAILURE() << "loaded a damaged segment";
  } catch (const HNSWError& e) {
    EXPECT_NE(std::string(e.what()).find("Segment file " + (dir / "segment_1.bin").string() + " is damaged"),
              std::string::npos)
        << e.what();
  }
  seg[seg.size() / 2] ^= std::byte{0x10};
  testing::write_all(dir / "segment_1.bin", seg);
  ManifestContents unchecked = saved;
  // The text then holds an empty "segment_crcs" object, which reads the same as a missing key.
  unchecked.segment_crcs.clear();
  write_text(dir / "manifest.json", manifest_text(unchecked));
  SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(loaded.len(), 300u);
  loaded.save(dir.path());
  // The segment files hold their original bytes again, so the checksums recorded by this save must
  // equal the first ones.
  EXPECT_EQ(parse_manifest(read_text(dir / "manifest.json"), "m").segment_crcs, saved.segment_crcs);
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::segment_manager::segments_dir_test
