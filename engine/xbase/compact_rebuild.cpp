/*
 * Rebuilds an index from its table's records, keeping its tags and the bytes of its headers as the
 * starting point. Planning reads the existing file, binds the tags' expressions, refuses orders
 * that a rebuild would not reproduce and gives each tag a sorter. Records are then keyed into the
 * sorters, directly or through a feed that shares batches between the caller and a worker thread,
 * and finishing sorts each tag and writes it out. A feed has to be finished before its indexes
 * are, since batches may still wait in it, and an index can be finished once, because writing a
 * tag frees its sorter.
 */
#include "engine/xbase/compact_rebuild.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/base/compare_bytes.h"
#include "engine/base/names.h"
#include "engine/base/parallel.h"
#include "engine/storage/byte_key_sorter.h"
#include "engine/xbase/compact_index.h"
#include "engine/xbase/compact_writer.h"
#include "engine/xbase/fox_keys.h"

namespace engine::xbase {
namespace {

// A floor for each tag's sort, so with many tags the total can exceed the shared budget.
constexpr std::size_t kLeastSortMemory = std::size_t{1} << 20;

// Walks the tag and refuses it when its entries keep an order other than
// the byte order that its MACHINE collation says: rebuilding it would
// change the order its users read. A tree too damaged to walk shows no
// order to keep: the rebuild mends it.
Status CheckByteOrder(File& file, const std::string& path, const CompactTag& tag,
                      std::uint8_t trailing_fill) {
  // A descending tag is accepted without a walk.
  if (tag.descending) return Status::Ok();
  const auto found = FindOrderBreak(file, path, tag, trailing_fill);
  // Only corruption is forgiven here; another failure, such as a read error, is passed on and
  // stops the plan.
  if (!found.IsOk()) return found.status().Code() == kCorruptIndex ? Status::Ok() : found.status();
  if (!found.Value()) return Status::Ok();
  return Status::Error(
      kUnsupportedSortOrder,
      path + ": " + (tag.name.empty() ? std::string("the index") : "tag " + tag.name) +
          " holds its entries in an order other than the byte order of its MACHINE collation "
          "(entry " + std::to_string(found.Value()->entry) + ", record " +
          std::to_string(found.Value()->record) + "); rebuilding it would change that order, and "
          "nothing was changed");
}

}  // namespace

struct CompactRebuild::State {
  std::string path;
  bool compound = true;
  bool uncompressed = false;  // FoxBASE's old .IDX
  // Left empty for a compact .IDX, whose only header is kept with its tag.
  std::vector<std::uint8_t> file_header;
  // Lends the tags' sorts their second buffers; outlives the sorters.
  std::unique_ptr<BufferPool> pool = std::make_unique<BufferPool>();
  struct Tag {
    std::string name;
    TagKeys keys;
    std::uint8_t options = 0;
    // The tag's header as read from the existing file, handed to the writer; empty for an old
    // .IDX, which uses `file_header`.
    std::vector<std::uint8_t> header;
    std::unique_ptr<ByteKeySorter> sorter;
    // Scratch of the one thread that keys this tag at a time.
    KeyValue value;
    std::vector<std::uint8_t> key;
  };
  std::vector<Tag> tags;
  unsigned threads = 1;
  // Not owned: the options given to Plan have to outlive the rebuild.
  const EngineOptions* options = nullptr;  // for its progress reports
};

CompactRebuild::CompactRebuild(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompactRebuild::~CompactRebuild() = default;
CompactRebuild::CompactRebuild(CompactRebuild&&) noexcept = default;

const std::string& CompactRebuild::Path() const { return state_->path; }

std::string CompactRebuild::TagNames() const {
  std::string text;
  for (const State::Tag& tag : state_->tags) text += (text.empty() ? "" : ", ") + tag.name;
  return text;
}

// Opens the index for reading only, so a refusal at this stage leaves it as it was.
Result<CompactRebuild> CompactRebuild::Plan(Env& env, const std::string& path,
                                            const TableDescription& description,
                                            std::uint64_t expected_records,
                                            const EngineOptions& options) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->compound = !EqualsIgnoreCase(Extension(BaseName(path)), "IDX");
  // A setting of 0 counts as one thread.
  state->threads = std::max(1u, options.threads);
  state->options = &options;
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(const CompactIndex index, ReadCompactIndex(*file, path, state->compound));
  state->uncompressed = !index.compact;
  if (state->uncompressed) {
    state->file_header.resize(kOldIdxHeaderSize);
    TS_RETURN_IF_ERROR(ReadExactly(*file, 0, state->file_header.data(), kOldIdxHeaderSize,
                                   "index header"));
  } else if (state->compound) {
    state->file_header.resize(kCompactHeaderSize);
    TS_RETURN_IF_ERROR(ReadExactly(*file, 0, state->file_header.data(), kCompactHeaderSize,
                                   "index header"));
  }
  std::size_t pair_bytes = 0;
  for (const CompactTag& tag : index.tags) pair_bytes += ByteKeySorter::BytesPerPair(tag.key_length);
  // Two sorts' memory, shared among the tags by the bytes of their pairs.
  const std::size_t budget = 2 * options.sort_memory;
  const std::string scratch = DirName(path);
  // Every tag is bound and its order walked, the walks on the options'
  // threads; the first tag in the file that fails is the one refused.
  std::vector<Result<TagKeys>> bound;
  for (const CompactTag& tag : index.tags) bound.push_back(BindTag(tag, description, path));
  // One slot for each tag, set to Ok beforehand: the threads write separate elements and need no
  // lock, and a tag that failed to bind is reported by its binding fault.
  std::vector<Status> in_order(index.tags.size(), Status::Ok());
  ForEachOnThreads(index.tags.size(), options.threads, [&](std::size_t i) {
    if (bound[i].IsOk()) {
      // Each walk has its own reader and window, but all of them read through the one `file` at
      // the same time.
      in_order[i] = CheckByteOrder(*file, path, index.tags[i], bound[i].Value().trailing_fill);
    }
  });
  for (std::size_t i = 0; i < index.tags.size(); ++i) {
    const CompactTag& tag = index.tags[i];
    // Results are looked at in file order after the walks are done, so the tag refused does not
    // depend on which thread finished first.
    if (!bound[i].IsOk()) return bound[i].status();
    TS_RETURN_IF_ERROR(in_order[i]);
    // The keys are moved out of `bound` only now, after the walks that read their fill byte.
    State::Tag planned{tag.name, std::move(bound[i]).Value(), tag.options, {}, nullptr, {}, {}};
    planned.key.resize(tag.key_length);
    if (!tag.uncompressed) {
      planned.header.resize(kCompactHeaderSize);
      TS_RETURN_IF_ERROR(ReadExactly(*file, tag.header_offset, planned.header.data(),
                                     planned.header.size(), "tag header"));
    }
    // A tag's share follows the size of its pairs: with a budget of 64 MiB, tags of 14 and 42
    // bytes a pair get 16 and 48 MiB. The inner maximum keeps the division defined when the sum is
    // 0.
    const std::size_t memory = std::max(
        kLeastSortMemory,
        static_cast<std::size_t>(static_cast<double>(budget) *
                                 static_cast<double>(ByteKeySorter::BytesPerPair(tag.key_length)) /
                                 static_cast<double>(std::max<std::size_t>(pair_bytes, 1))));
    planned.sorter = std::make_unique<ByteKeySorter>(env, scratch, tag.key_length,
                                                     expected_records, memory, options,
                                                     state->pool.get());
    state->tags.push_back(std::move(planned));
  }
  // The largest run is known only once all the sorters exist, so the pool is told of it after the
  // loop.
  std::size_t largest = 0;
  for (const State::Tag& tag : state->tags) largest = std::max(largest, tag.sorter->LargestRunBytes());
  state->pool->FreshAtLeast(largest);
  return CompactRebuild(std::move(state));
}

Status CompactRebuild::Add(std::uint32_t record, std::span<const std::uint8_t> bytes) {
  // Stops at the first tag that fails. The tags before it have then taken the record and the later
  // ones have not, so the rebuild is no longer consistent.
  for (std::size_t i = 0; i < state_->tags.size(); ++i) TS_RETURN_IF_ERROR(AddTo(i, record, bytes));
  return Status::Ok();
}

std::size_t CompactRebuild::TagCount() const { return state_->tags.size(); }

// Works on the one tag given, so different tags can be keyed on different threads at once. Two
// calls at once for the same tag would overwrite its scratch and share its sorter.
Status CompactRebuild::AddTo(std::size_t tag_index, std::uint32_t record,
                             std::span<const std::uint8_t> bytes) {
  State::Tag& tag = state_->tags[tag_index];
  auto kept = KeyInto(tag.keys, bytes, &tag.value, tag.key.data());
  if (!kept.IsOk()) {
    return Status::Error(kNotSupported, state_->path + ": tag " + tag.name + ", record " +
                                            std::to_string(record) + ": " +
                                            kept.status().Message() + "; nothing was changed");
  }
  // False is no failure: the record simply gets no entry in this tag.
  if (!kept.Value()) return Status::Ok();
  return tag.sorter->Add(tag.key.data(), record);
}

namespace {

// Hands the sorted entries of `tag` to `add`: a unique tag keeps the first
// record of each key; a candidate tag with two alike is refused.
template <typename Tag, typename Add>
Status Drain(const std::string& path, Tag& tag, const Add& add) {
  const bool unique = tag.options & (kCompactOptionUnique | kCompactOptionCandidate);
  const std::size_t length = tag.keys.key_length;
  std::vector<std::uint8_t> previous(length);
  std::uint32_t previous_record = 0;
  bool any = false;
  const std::uint8_t* key = nullptr;
  std::uint32_t record = 0;
  while (true) {
    TS_ASSIGN_OR_RETURN(const bool more, tag.sorter->Next(&key, &record));
    if (!more) break;
    // Sorted input puts equal keys side by side, so comparing with the last key kept is enough.
    // From A/3, A/7, B/5 a unique tag passes on A/3 and B/5, while a candidate tag fails naming
    // records 3 and 7. `any` guards the first entry, whose key could equal the zeros that
    // `previous` starts with.
    if (unique && any && CompareBytes(key, previous.data(), length) == 0) {
      if (tag.options & kCompactOptionCandidate) {
        return Status::Error(kNotSupported,
                             path + ": candidate tag " + tag.name + ": records " +
                                 std::to_string(previous_record) + " and " + std::to_string(record) +
                                 " have the same key, which a candidate key forbids; nothing was "
                                 "changed");
      }
      continue;
    }
    TS_RETURN_IF_ERROR(add(key, record));
    // Copied because `key` is set anew by each call of Next.
    std::memcpy(previous.data(), key, length);
    previous_record = record;
    any = true;
  }
  // Frees the sorter as soon as its tag is drained, before the next tag is written.
  tag.sorter.reset();
  return Status::Ok();
}

}  // namespace

Status CompactRebuild::Finish(File& out, std::uint32_t highest_record, EarlySync* behind) {
  State& s = *state_;
  FileSink sink(out, behind == nullptr ? std::function<void(std::uint64_t)>()
                                       : [behind, &out](std::uint64_t written) {
                                           behind->Behind({&out}, written);
                                         });
  if (s.uncompressed) {
    // An old .IDX has exactly one tag, as ReadCompactIndex builds it, so this path sorts and
    // writes on the calling thread.
    State::Tag& tag = s.tags.front();
    s.options->Report(ProgressStep::kSortingKeys, 0, 0);
    TS_RETURN_IF_ERROR(tag.sorter->Finish());
    s.options->Report(ProgressStep::kWritingIndex, 1, 1);
    TS_ASSIGN_OR_RETURN(OldIdxWriter writer, OldIdxWriter::Start(sink, s.file_header));
    TS_RETURN_IF_ERROR(Drain(s.path, tag, [&](const std::uint8_t* key, std::uint32_t record) {
      return writer.Add(key, record);
    }));
    TS_RETURN_IF_ERROR(writer.Finish());
    return sink.Flush();
  }
  std::optional<CompactFileWriter> writer;
  if (s.compound) {
    std::vector<std::string> names;
    // The names are given in the order of `tags`, the same order in which the loop below writes
    // them.
    for (const State::Tag& tag : s.tags) names.push_back(tag.name);
    TS_ASSIGN_OR_RETURN(CompactFileWriter cdx,
                        CompactFileWriter::Cdx(sink, s.file_header, names, highest_record));
    writer.emplace(std::move(cdx));
  } else {
    TS_ASSIGN_OR_RETURN(CompactFileWriter idx, CompactFileWriter::Idx(sink, highest_record));
    writer.emplace(std::move(idx));
  }
  // The first tag is sorted on both threads, since nothing can be written
  // before it; the others one after another on another thread, ahead of
  // the writing, each written as soon as it is sorted.
  const std::size_t count = s.tags.size();
  // One promise for each tag carries its sort's status to the writing loop, which can so take up a
  // tag while later ones are still being sorted.
  std::vector<std::promise<Status>> sorted(count);
  std::vector<std::future<Status>> awaited;
  for (auto& promise : sorted) awaited.push_back(promise.get_future());
  std::atomic<bool> stop{false};
  std::thread sorting;
  // With one thread `sorting` is never started and stays unjoinable, which is how the loop below
  // knows to sort each tag itself.
  if (s.threads > 1 && count > 0) {
    s.options->Report(ProgressStep::kSortingKeys, 0, count);
    sorted[0].set_value(s.tags[0].sorter->Finish(2));
    sorting = std::thread([&] {
      for (std::size_t i = 1; i < count; ++i) {
        // After a stop the remaining promises are still fulfilled, without sorting. A sort already
        // under way is not cut short.
        sorted[i].set_value(stop ? Status::Error(kInvalidParameter, "sorting abandoned")
                                 : s.tags[i].sorter->Finish());
      }
    });
  }
  // The sorting thread stops and is joined whatever fails.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    // Runs before `sorting`, `stop` and `sorted` are destroyed, as they are declared earlier, so
    // the thread is gone before what it uses. Destroying a std::thread that is still joinable
    // would end the program. After a full run every sort has been awaited and the flag changes
    // nothing.
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, sorting};
  for (std::size_t i = 0; i < count; ++i) {
    s.options->Report(ProgressStep::kSortingKeys, i, count);
    // Waits for this tag alone. The first tag's status is already set when the loop starts.
    TS_RETURN_IF_ERROR(sorting.joinable() ? awaited[i].get() : s.tags[i].sorter->Finish());
    s.options->Report(ProgressStep::kWritingIndex, i + 1, count);
    State::Tag& tag = s.tags[i];
    TS_RETURN_IF_ERROR(writer->BeginTag(tag.header, static_cast<std::uint16_t>(tag.keys.key_length),
                                        tag.keys.trailing_fill));
    TS_RETURN_IF_ERROR(Drain(s.path, tag, [&](const std::uint8_t* key, std::uint32_t record) {
      return writer->Add(key, record);
    }));
    TS_RETURN_IF_ERROR(writer->EndTag());
  }
  TS_RETURN_IF_ERROR(writer->Finish());
  // Last, so that it covers what the writer's own Finish puts into the sink.
  return sink.Flush();
}

namespace {

// The lock is taken per batch and tag, not per record, so larger batches mean less locking but
// more records held in memory.
constexpr std::size_t kBatchRecords = 4096;
// Batches filled and not yet keyed by every tag, past which the caller
// keys too.
constexpr std::size_t kMostWaiting = 4;

struct Batch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> records;
  // When this reaches 0 no tag needs the batch, and it can be reused.
  std::size_t tags_left = 0;
};

}  // namespace

struct CompactKeyFeed::Shared {
  struct Tag {
    // Points into the caller's vector of indexes, which must not be resized or moved from while
    // the feed lives.
    CompactRebuild* index;
    std::size_t tag;
    // Counted from the start of the feed, not a position in `batches`.
    std::size_t next = 0;  // the batch this tag keys next
    bool busy = false;
  };
  std::size_t record_length = 0;
  // Guards the tags' progress, the batches held, the spares, `failure` and `ending`. `filling` is
  // touched only by the thread that adds records.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Tag> tags;
  std::deque<std::unique_ptr<Batch>> batches;  // filled, oldest first
  // Turns a batch's number into its position: when this is 5 and three batches are held, they are
  // 5, 6 and 7, and a tag whose `next` is 7 keys `batches[2]`.
  std::size_t first = 0;                       // the number of the oldest held
  std::vector<std::unique_ptr<Batch>> spare;
  std::unique_ptr<Batch> filling = std::make_unique<Batch>();
  Status failure;
  bool ending = false;
  std::thread worker;

  // A tag free to key a batch that it has not keyed yet, or null.
  // REQUIRES: `mutex` held.
  Tag* Job() {
    // After a failure no new work is given out, whatever still waits.
    if (!failure.IsOk()) return nullptr;
    for (Tag& tag : tags) {
      if (!tag.busy && tag.next < first + batches.size()) return &tag;
    }
    return nullptr;
  }

  // Keys the batch the tag is at, with `lock` released meanwhile.
  void Run(Tag& tag, std::unique_lock<std::mutex>& lock) {
    // Keeps the other thread off this tag, so its scratch has one user and its batches are keyed
    // in order.
    tag.busy = true;
    // Stays valid while the lock is released: the batch is held by pointer, so changes to the
    // deque do not move it, and it cannot be retired before this run lowers `tags_left`.
    Batch& batch = *batches[tag.next - first];
    lock.unlock();
    Status status = Status::Ok();
    for (std::size_t i = 0; i < batch.records.size() && status.IsOk(); ++i) {
      status = tag.index->AddTo(tag.tag, batch.records[i],
                                std::span<const std::uint8_t>(
                                    batch.bytes.data() + i * record_length, record_length));
    }
    lock.lock();
    tag.busy = false;
    ++tag.next;
    // The first failure is the one kept and reported.
    if (!status.IsOk() && failure.IsOk()) failure = status;
    --batch.tags_left;
    // Each tag takes the batches in order, so the oldest is done first. Removing only from the
    // front keeps the numbering from `first` unbroken.
    while (!batches.empty() && batches.front()->tags_left == 0) {
      spare.push_back(std::move(batches.front()));
      batches.pop_front();
      ++first;
    }
    // The tag is free again and the queue may be shorter, and either can be what the other thread
    // waits for.
    changed.notify_all();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      Tag* tag = Job();
      if (tag != nullptr) {
        Run(*tag, lock);
        continue;
      }
      // `ending` alone is not enough: while a batch is held, even one that the other thread is
      // keying, the worker stays, and the notice at the end of Run wakes it.
      if (ending && (batches.empty() || !failure.IsOk())) return;
      changed.wait(lock);
    }
  }
};

CompactKeyFeed::CompactKeyFeed(std::vector<CompactRebuild>& indexes, std::size_t record_length,
                               const EngineOptions& options)
    : indexes_(indexes), record_length_(record_length) {
  std::size_t tags = 0;
  for (const CompactRebuild& index : indexes_) tags += index.TagCount();
  // Leaves `shared_` null, which makes Add key each record at once on the caller's thread.
  if (options.threads < 2 || tags == 0) return;
  shared_ = std::make_unique<Shared>();
  shared_->record_length = record_length;
  for (CompactRebuild& index : indexes_) {
    for (std::size_t tag = 0; tag < index.TagCount(); ++tag) shared_->tags.push_back({&index, tag});
  }
  // Started after the list of tags is complete, since Job hands out pointers into it that growth
  // would break.
  shared_->worker = std::thread([shared = shared_.get()] { shared->Work(); });
}

CompactKeyFeed::~CompactKeyFeed() {
  if (!shared_) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->ending = true;
    // Set when the feed goes without a Finish, or after a Finish that Submit cut short. With a
    // failure recorded Job gives out nothing more, so the worker leaves after at most the batch in
    // hand.
    if (shared_->failure.IsOk()) shared_->failure = Status::Error(kInvalidParameter, "keying abandoned");
  }
  shared_->changed.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
}

Status CompactKeyFeed::Add(std::uint32_t record, const std::uint8_t* bytes) {
  if (!shared_) {
    for (CompactRebuild& index : indexes_) {
      TS_RETURN_IF_ERROR(index.Add(record, std::span<const std::uint8_t>(bytes, record_length_)));
    }
    return Status::Ok();
  }
  Batch& batch = *shared_->filling;
  // The bytes are copied, so the caller can reuse its record buffer. A keying failure therefore
  // surfaces late, from a later Add that fills a batch or from Finish.
  batch.bytes.insert(batch.bytes.end(), bytes, bytes + record_length_);
  batch.records.push_back(record);
  if (batch.records.size() == kBatchRecords) return Submit();
  return Status::Ok();
}

// Hands the filled batch to the tags; keys along while too many wait.
Status CompactKeyFeed::Submit() {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mutex);
  // Set under the lock before the batch is queued, because the worker may start on it as soon as
  // the lock is free.
  s.filling->tags_left = s.tags.size();
  s.batches.push_back(std::move(s.filling));
  if (!s.spare.empty()) {
    s.filling = std::move(s.spare.back());
    s.spare.pop_back();
    // Clearing keeps the vectors' capacity, so a reused batch needs no new allocation.
    s.filling->bytes.clear();
    s.filling->records.clear();
  } else {
    s.filling = std::make_unique<Batch>();
  }
  s.changed.notify_all();
  // Bounds the memory held: when this batch makes four, the caller keys along, or waits if no tag
  // is free, until three are left.
  while (s.failure.IsOk() && s.batches.size() >= kMostWaiting) {
    Shared::Tag* tag = s.Job();
    if (tag != nullptr) {
      s.Run(*tag, lock);
    } else {
      s.changed.wait(lock);
    }
  }
  return s.failure;
}

Status CompactKeyFeed::Finish() {
  if (!shared_) return Status::Ok();
  Shared& s = *shared_;
  // Hands over the last, partly filled batch before `ending` is set. Submit locks the mutex
  // itself, so this also has to come before the lock below.
  if (!s.filling->records.empty()) TS_RETURN_IF_ERROR(Submit());
  std::unique_lock<std::mutex> lock(s.mutex);
  s.ending = true;
  s.changed.notify_all();
  while (s.failure.IsOk() && !s.batches.empty()) {
    Shared::Tag* tag = s.Job();
    if (tag != nullptr) {
      s.Run(*tag, lock);
    } else {
      s.changed.wait(lock);
    }
  }
  const Status failure = s.failure;
  // Released before the join, because the worker needs the mutex to wake from its wait and leave;
  // holding it here would deadlock.
  lock.unlock();
  s.worker.join();
  return failure;
}

}  // namespace engine::xbase
