/*
 * Packs documents into blocks, compresses them and writes them out, followed by the skip index and
 * the footer. StoreWriter gathers document bytes and start offsets; a block that is big enough
 * goes to a BlockCompressor, which works on the caller's thread or through a bounded queue on its
 * own. Either way one BlockCompressorImpl owns the sink and numbers documents in the order blocks
 * arrive. close() must come last, as it sends the remaining block and has the index and footer
 * written.
 */
#include "scrivel/store/store_writer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "scrivel/common/panic.h"
#include "scrivel/schema/document/binary_serializer.h"
#include "src/base/endian.h"
#include "src/base/thread_name.h"

namespace scrivel::store {
namespace {

using common::IoError;
using common::IoErrorKind;

// Compresses and writes blocks and keeps the skip index; owned by one thread.
class BlockCompressorImpl {
 public:
  // writer_ points at the sink object, not at the sink_ member, so the pointer stays right when
  // this object is moved into SameThread or the thread's closure. sink_ must be declared before
  // writer_, which is initialised from it.
  BlockCompressorImpl(Compressor compressor, directory::WritePtr sink)
      : compressor_(compressor), sink_(std::move(sink)), writer_(sink_.get()) {}

  void compress_block_and_write(common::Bytes block, std::uint32_t num_docs) {
    if (num_docs == 0) common::panic("doc store block without documents");
    compress_block(compressor_, block, intermediary_buffer_);
    const std::uint64_t start = writer_.written_bytes();
    writer_.write_all(intermediary_buffer_);
    register_checkpoint(Checkpoint{first_doc_in_block_, first_doc_in_block_ + num_docs, start,
                                   writer_.written_bytes()});
  }

  void stack(const StoreReader& reader) {
    // Both shifts are taken before anything is written, because write_all moves the file position
    // and register_checkpoint moves first_doc_in_block_. After five documents, source document 0
    // becomes 5. The blocks are copied still compressed, and the footer names one compressor for
    // the whole store, so the source must use the same one.
    const DocId doc_shift = first_doc_in_block_;
    const std::uint64_t byte_shift = writer_.written_bytes();
    writer_.write_all(reader.block_data().read_bytes().as_slice());
    for (Checkpoint c : reader.checkpoints()) {
      c.doc_start += doc_shift;
      c.doc_end += doc_shift;
      c.byte_start += byte_shift;
      c.byte_end += byte_shift;
      register_checkpoint(c);
    }
  }

  void close() {
    DocStoreFooter footer;
    footer.offset = writer_.written_bytes();
    footer.decompressor = compressor_;
    std::vector<std::uint8_t> tail;
    offset_index_writer_.serialize_into(tail);
    footer.serialize_into(tail);
    writer_.write_all(tail);
    // Moved to a local so the sink is destroyed on return or on a throw. writer_ still points at
    // it, so nothing may be written after close.
    const directory::WritePtr sink = std::move(sink_);
    sink->flush();
    sink->terminate();
  }

 private:
  void register_checkpoint(const Checkpoint& checkpoint) {
    offset_index_writer_.insert(checkpoint);
    first_doc_in_block_ = checkpoint.doc_end;
  }

  const Compressor compressor_;
  DocId first_doc_in_block_ = 0;
  SkipIndexBuilder offset_index_writer_;
  std::vector<std::uint8_t> intermediary_buffer_;  // reused for every block
  directory::WritePtr sink_;
  common::CountingWriter<common::TerminatingBufWriter*> writer_;  // its count is the file position
};

}  // namespace

// Runs BlockCompressorImpl on the caller's thread or on its own thread.
class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  virtual void compress_block_and_write(common::Bytes block, std::uint32_t num_docs) = 0;
  virtual void stack_reader(const StoreReader& reader) = 0;
  virtual void close() = 0;
};

namespace {

class SameThread final : public BlockCompressor {
 public:
  explicit SameThread(BlockCompressorImpl impl) : impl_(std::move(impl)) {}
  void compress_block_and_write(common::Bytes block, std::uint32_t num_docs) override {
    impl_.compress_block_and_write(block, num_docs);
  }
  void stack_reader(const StoreReader& reader) override { impl_.stack(reader); }
  void close() override { impl_.close(); }

 private:
  BlockCompressorImpl impl_;
};

struct CompressBlockAndWrite {
  std::vector<std::uint8_t> block_data;
  std::uint32_t num_docs_in_block;
};
using Message = std::variant<CompressBlockAndWrite, StoreReader>;

// One sender and one worker share State through a single condition variable. With three messages
// queued the sender blocks, which bounds the number of blocks held in memory when compression or
// the sink is slow.
class DedicatedThread final : public BlockCompressor {
 public:
  static constexpr std::size_t CAPACITY = 3;
  // The system keeps 15 bytes of a thread name.
  static constexpr const char* THREAD_NAME = "docstore-cmpr";

  explicit DedicatedThread(BlockCompressorImpl impl) : state_(std::make_shared<State>()) {
    try {
      thread_ =
          std::thread([state = state_, impl = std::move(impl)]() mutable { run(*state, impl); });
    } catch (const std::system_error& e) {
      throw IoError(IoErrorKind::Other, e.what());
    }
  }
  // Closes the queue and waits for the thread, which finishes the queued
  // blocks and closes the file: no thread outlives its store writer.
  ~DedicatedThread() override {
    // A failure of the thread is not reported from here; a caller that needs to know must use
    // close().
    disconnect();
    if (thread_.joinable()) thread_.join();
  }

  void compress_block_and_write(common::Bytes block, std::uint32_t num_docs) override {
    send(CompressBlockAndWrite{std::vector<std::uint8_t>(block.begin(), block.end()), num_docs});
  }
  void stack_reader(const StoreReader& reader) override { send(reader); }
  void close() override {
    disconnect();
    harvest_thread_result();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> queue;     // guarded by mutex; at most CAPACITY
    bool sender_gone = false;      // guarded by mutex
    bool receiver_gone = false;    // guarded by mutex
    std::optional<IoError> error;  // guarded by mutex; the thread's failure
    bool panicked = false;         // guarded by mutex
  };

  static void run(State& state, BlockCompressorImpl& impl) {
    ruvonex::base::set_current_thread_name(THREAD_NAME);
    try {
      for (;;) {
        std::optional<Message> message;
        bool wake_sender = false;
        {
          std::unique_lock lock(state.mutex);
          state.changed.wait(lock, [&] { return !state.queue.empty() || state.sender_gone; });
          // Tested after the wait, so messages queued before the sender left are still handled; an
          // empty queue here means the sender is gone.
          if (state.queue.empty()) break;
          message.emplace(std::move(state.queue.front()));
          state.queue.pop_front();
          // A sender waits only on a full queue. Waking it once the queue is
          // down to one message, not after every message, halves the
          // wake-ups while compression is the slower side, and this thread
          // never runs dry meanwhile.
          wake_sender = state.queue.size() <= 1;
        }
        if (wake_sender) state.changed.notify_all();
        if (auto* block = std::get_if<CompressBlockAndWrite>(&*message)) {
          impl.compress_block_and_write(block->block_data, block->num_docs_in_block);
        } else {
          impl.stack(std::get<StoreReader>(*message));
        }
      }
      impl.close();
      finish(state, std::nullopt, false);
    } catch (const IoError& e) {
      finish(state, e, false);
    } catch (...) {
      // Nothing may escape the thread: a broken invariant becomes an error.
      finish(state, std::nullopt, true);
    }
  }

  static void finish(State& state, std::optional<IoError> error, bool panicked) {
    {
      // The result and receiver_gone change under one lock, so a sender that sees the thread gone
      // finds its error too. Clearing the queue frees blocks that will not be written.
      std::lock_guard lock(state.mutex);
      state.receiver_gone = true;
      state.error = std::move(error);
      state.panicked = panicked;
      state.queue.clear();
    }
    state.changed.notify_all();
  }

  void send(Message message) {
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(
          lock, [&] { return state_->queue.size() < CAPACITY || state_->receiver_gone; });
      if (!state_->receiver_gone) {
        state_->queue.push_back(std::move(message));
        lock.unlock();
        state_->changed.notify_all();
        return;
      }
    }
    // Throws the thread's own failure the first time and "Thread already joined." on later calls.
    // The error below covers a thread that ended without a failure.
    harvest_thread_result();
    throw IoError(IoErrorKind::Other, "Unidentified error.");
  }

  void disconnect() {
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
  }

  void harvest_thread_result() {
    if (!thread_.joinable()) throw IoError(IoErrorKind::Other, "Thread already joined.");
    // Joined before the lock is taken, since finish needs the same mutex to end the thread. After
    // the join a second call stops at the check above, so the result is handed out once.
    thread_.join();
    std::lock_guard lock(state_->mutex);
    if (state_->panicked) throw IoError(IoErrorKind::Other, "Compressing thread panicked.");
    if (state_->error) throw *state_->error;
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

StoreWriter::StoreWriter(directory::WritePtr sink, Compressor compressor, std::size_t block_size,
                         bool dedicated_thread)
    : block_size_(block_size) {
  BlockCompressorImpl impl(compressor, std::move(sink));
  if (dedicated_thread) {
    block_compressor_ = std::make_unique<DedicatedThread>(std::move(impl));
  } else {
    block_compressor_ = std::make_unique<SameThread>(std::move(impl));
  }
}

StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
// Defined here, where BlockCompressor is a complete type, as its unique_ptr requires. The current
// block is not sent, so documents still buffered are lost unless close() ran.
StoreWriter::~StoreWriter() = default;

void StoreWriter::store(const schema::document::CompactDoc& document,
                        const schema::Schema& schema) {
  doc_pos_.push_back(static_cast<std::uint32_t>(current_block_.size()));
  schema::document::BinaryDocumentSerializer(current_block_, schema).serialize_doc(document);
  ++num_docs_in_current_block_;
  check_flush_block();
}

void StoreWriter::store_bytes(common::Bytes document) {
  doc_pos_.push_back(static_cast<std::uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), document.begin(), document.end());
  ++num_docs_in_current_block_;
  check_flush_block();
}

void StoreWriter::check_flush_block() {
  // Counts 8 bytes of overhead per document. With a block size of 16, one 1-byte document gives 9
  // and stays, and a second gives 18 and flushes. The test comes after the append, so a document
  // is never split and a block may exceed the limit.
  if (current_block_.size() + 8 * std::size_t{num_docs_in_current_block_} > block_size_) {
    send_current_block_to_compressor();
  }
}

void StoreWriter::send_current_block_to_compressor() {
  if (current_block_.empty()) return;
  // Offsets in document order, then the count, which block_read_index finds from the block's end.
  // Documents "a" and "b" give 2 bytes of text, offsets 0 and 1 and the count 2: 14 bytes.
  for (const std::uint32_t pos : doc_pos_)
    ruvonex::base::append_le<std::uint32_t>(&current_block_, pos);
  ruvonex::base::append_le<std::uint32_t>(&current_block_,
                                          static_cast<std::uint32_t>(doc_pos_.size()));
  block_compressor_->compress_block_and_write(current_block_, num_docs_in_current_block_);
  // The buffer can be reused now: SameThread has compressed the bytes and DedicatedThread has
  // copied them.
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
}

void StoreWriter::stack(const StoreReader& reader) {
  // Buffered documents must go out first, or the stacked ones would take their ids.
  send_current_block_to_compressor();
  block_compressor_->stack_reader(reader);
}

void StoreWriter::close() {
  send_current_block_to_compressor();
  block_compressor_->close();
}

}  // namespace scrivel::store
