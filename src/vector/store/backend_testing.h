// A storage backend for tests that records every log call in order, fails
// the log or the sync on request, and shows each checkpoint what it saves.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/ruvo/storage_backend.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {

// Records every call of the log, and fails it on request.
class FakeBackend : public ruvo::StorageBackend {
 public:
  std::vector<std::string> calls;
  bool fail_log = false;
  bool fail_sync = false;
  std::uint64_t logged = 0;
  // Called by each checkpoint with the records and, but for the
  // vectors-only checkpoint, the blobs; a checkpoint then empties the log.
  std::function<void(const ruvo::RecordSource&, const ruvo::file::CheckpointOptions*)> on_checkpoint;
  int checkpoints = 0;
  bool fail_checkpoint = false;  // then the log keeps its records

  std::uint32_t dimensions() const override { return 0; }
  types::Metric metric() const override { return types::Metric::L2; }
  void set_dimensions(std::uint32_t) override {}
  void set_metric(types::Metric) override {}
  void set_hnsw_params(std::uint16_t, std::uint16_t, std::uint16_t) override {}
  // An insert with text records it after the metadata as "text=" + text.
  void log_insert(std::string_view id, std::span<const float> vector, std::string_view json,
                  std::optional<std::string_view> text) override {
    fail_if_asked();
    const std::string size = std::to_string(vector.size());
    if (!text) return record({"insert", id, size, json});
    std::string logged_text("text=");
    logged_text.append(*text);
    record({"insert", id, size, json, logged_text});
  }
  void log_delete(std::string_view id) override {
    fail_if_asked();
    record({"delete", id});
  }
  void log_insert_edge(std::string_view from_id, std::string_view to_id,
                       std::string_view edge_type, float weight,
                       std::optional<std::span<const std::uint8_t>> metadata) override {
    fail_if_asked();
    const std::string w = std::to_string(weight);
    if (!metadata) return record({"insert_edge", from_id, to_id, edge_type, w});
    const std::string text(metadata->begin(), metadata->end());
    record({"insert_edge", from_id, to_id, edge_type, w, text});
  }
  void log_delete_edge(std::string_view from_id, std::string_view to_id,
                       std::string_view edge_type) override {
    fail_if_asked();
    record({"delete_edge", from_id, to_id, edge_type});
  }
  void checkpoint() override {}
  void sync() override {
    if (fail_sync) throw std::runtime_error("sync failed");
    calls.push_back("sync");
  }
  void put_config(std::string_view key, std::uint64_t value) override {
    std::string call("config ");
    call.append(key).append("=").append(std::to_string(value));
    calls.push_back(std::move(call));
  }
  std::uint64_t wal_len() const override { return logged; }
  bool has_vec_file() const override { return false; }
  void checkpoint_vectors_only(const ruvo::RecordSource& records, const ruvo::Bitmap&) override {
    saved(records, nullptr);
  }
  void checkpoint_incremental(const ruvo::RecordSource& records, const ruvo::Bitmap&,
                              const ruvo::file::CheckpointOptions& options) override {
    saved(records, &options);
  }
  void checkpoint_full(const ruvo::RecordSource& records,
                       const ruvo::file::CheckpointOptions& options) override {
    saved(records, &options);
  }

 private:
  // Appends one call: its words joined by spaces.
  void record(std::initializer_list<std::string_view> words) {
    std::string call;
    for (std::string_view w : words) {
      if (!call.empty()) call.push_back(' ');
      call.append(w);
    }
    calls.push_back(std::move(call));
    ++logged;
  }
  void fail_if_asked() {
    if (fail_log) throw std::runtime_error("disk full");
  }
  void saved(const ruvo::RecordSource& records, const ruvo::file::CheckpointOptions* options) {
    ++checkpoints;
    if (fail_checkpoint) throw std::runtime_error("disk full");
    if (on_checkpoint) on_checkpoint(records, options);
    logged = 0;
  }
};

struct PersistentStore {
  explicit PersistentStore(VectorStoreOptions options = {}) {
    auto owned = std::make_unique<FakeBackend>();
    backend = owned.get();
    store = std::make_unique<VectorStore>(options,
                                          std::make_shared<StorageHandle>(std::move(owned)));
  }
  FakeBackend* backend;
  std::unique_ptr<VectorStore> store;
};

}  // namespace ruvonex::vector::store
