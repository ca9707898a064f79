#include "engine/xbase/compact_rebuild.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <utility>

#include "engine/base/names.h"
#include "engine/storage/byte_key_sorter.h"
#include "engine/xbase/compact_index.h"
#include "engine/xbase/compact_writer.h"
#include "engine/xbase/fox_keys.h"

namespace engine::xbase {
namespace {

constexpr std::size_t kLeastSortMemory = std::size_t{1} << 20;

// Walks the tag and refuses it when its entries keep an order other than
// the byte order that its MACHINE collation says: rebuilding it would
// change the order its users read. A tree too damaged to walk shows no
// order to keep: the rebuild mends it.
Status CheckByteOrder(File& file, const std::string& path, const CompactTag& tag,
                      std::uint8_t trailing_fill) {
  if (tag.descending) return Status::Ok();
  std::string previous;
  std::uint32_t previous_record = 0;
  std::uint64_t at = 0;
  const Status walked = WalkCompactTag(
      file, path, tag, trailing_fill, [&](const std::string& key, std::uint32_t record) -> Status {
        ++at;
        if (at > 1) {
          const int c = key.compare(previous);
          if (c < 0 || (c == 0 && record < previous_record)) {
            return Status::Error(
                kUnsupportedSortOrder,
                path + ": " + (tag.name.empty() ? std::string("the index") : "tag " + tag.name) +
                    " holds its entries in an order other than the byte order of its MACHINE "
                    "collation (entry " + std::to_string(at) + ", record " +
                    std::to_string(record) + "); rebuilding it would change that order, and "
                    "nothing was changed");
          }
        }
        previous = key;
        previous_record = record;
        return Status::Ok();
      });
  if (!walked.IsOk() && walked.Code() != kCorruptIndex) return walked;
  return Status::Ok();
}

}  // namespace

struct CompactRebuild::State {
  std::string path;
  bool compound = true;
  bool uncompressed = false;  // FoxBASE's old .IDX
  std::vector<std::uint8_t> file_header;
  // Lends the tags' sorts their second buffers; outlives the sorters.
  std::unique_ptr<BufferPool> pool = std::make_unique<BufferPool>();
  struct Tag {
    std::string name;
    TagKeys keys;
    std::uint8_t options = 0;
    std::vector<std::uint8_t> header;
    std::unique_ptr<ByteKeySorter> sorter;
    // Scratch of the one thread that keys this tag at a time.
    KeyValue value;
    std::vector<std::uint8_t> key;
  };
  std::vector<Tag> tags;
  unsigned threads = 1;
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

Result<CompactRebuild> CompactRebuild::Plan(Env& env, const std::string& path,
                                            const TableDescription& description,
                                            std::uint64_t expected_records,
                                            const EngineOptions& options) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->compound = !EqualsIgnoreCase(Extension(BaseName(path)), "IDX");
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
  for (const CompactTag& tag : index.tags) {
    TS_ASSIGN_OR_RETURN(TagKeys keys, BindTag(tag, description, path));
    TS_RETURN_IF_ERROR(CheckByteOrder(*file, path, tag, keys.trailing_fill));
    State::Tag planned{tag.name, std::move(keys), tag.options, {}, nullptr, {}, {}};
    planned.key.resize(tag.key_length);
    if (!tag.uncompressed) {
      planned.header.resize(kCompactHeaderSize);
      TS_RETURN_IF_ERROR(ReadExactly(*file, tag.header_offset, planned.header.data(),
                                     planned.header.size(), "tag header"));
    }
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
  std::size_t largest = 0;
  for (const State::Tag& tag : state->tags) largest = std::max(largest, tag.sorter->LargestRunBytes());
  state->pool->FreshAtLeast(largest);
  return CompactRebuild(std::move(state));
}

Status CompactRebuild::Add(std::uint32_t record, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < state_->tags.size(); ++i) TS_RETURN_IF_ERROR(AddTo(i, record, bytes));
  return Status::Ok();
}

std::size_t CompactRebuild::TagCount() const { return state_->tags.size(); }

Status CompactRebuild::AddTo(std::size_t tag_index, std::uint32_t record,
                             std::span<const std::uint8_t> bytes) {
  State::Tag& tag = state_->tags[tag_index];
  auto kept = KeyInto(tag.keys, bytes, &tag.value, tag.key.data());
  if (!kept.IsOk()) {
    return Status::Error(kNotSupported, state_->path + ": tag " + tag.name + ", record " +
                                            std::to_string(record) + ": " +
                                            kept.status().Message() + "; nothing was changed");
  }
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
    if (unique && any && std::memcmp(key, previous.data(), length) == 0) {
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
    std::memcpy(previous.data(), key, length);
    previous_record = record;
    any = true;
  }
  tag.sorter.reset();
  return Status::Ok();
}

}  // namespace

Status CompactRebuild::Finish(File& out, std::uint32_t highest_record) {
  State& s = *state_;
  FileSink sink(out);
  if (s.uncompressed) {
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
    for (const State::Tag& tag : s.tags) names.push_back(tag.name);
    TS_ASSIGN_OR_RETURN(CompactFileWriter cdx,
                        CompactFileWriter::Cdx(sink, s.file_header, names, highest_record));
    writer.emplace(std::move(cdx));
  } else {
    TS_ASSIGN_OR_RETURN(CompactFileWriter idx, CompactFileWriter::Idx(sink, highest_record));
    writer.emplace(std::move(idx));
  }
  // The next tag is sorted on another thread while one is written.
  std::vector<std::future<Status>> sorted(s.tags.size());
  const auto sort = [&](std::size_t i) {
    const auto policy = s.threads > 1 ? std::launch::async : std::launch::deferred;
    sorted[i] = std::async(policy, [&s, i] { return s.tags[i].sorter->Finish(); });
  };
  // Every sort started is waited for, whatever fails.
  struct Waiter {
    std::vector<std::future<Status>>& futures;
    ~Waiter() {
      for (auto& f : futures) {
        if (f.valid()) f.wait();
      }
    }
  } waiter{sorted};
  if (!s.tags.empty()) sort(0);
  for (std::size_t i = 0; i < s.tags.size(); ++i) {
    if (i + 1 < s.tags.size()) sort(i + 1);
    s.options->Report(ProgressStep::kSortingKeys, i, s.tags.size());
    TS_RETURN_IF_ERROR(sorted[i].get());
    s.options->Report(ProgressStep::kWritingIndex, i + 1, s.tags.size());
    State::Tag& tag = s.tags[i];
    TS_RETURN_IF_ERROR(writer->BeginTag(tag.header, static_cast<std::uint16_t>(tag.keys.key_length),
                                        tag.keys.trailing_fill));
    TS_RETURN_IF_ERROR(Drain(s.path, tag, [&](const std::uint8_t* key, std::uint32_t record) {
      return writer->Add(key, record);
    }));
    TS_RETURN_IF_ERROR(writer->EndTag());
  }
  TS_RETURN_IF_ERROR(writer->Finish());
  return sink.Flush();
}

namespace {
constexpr std::size_t kBatchRecords = 4096;
}  // namespace

struct CompactKeyFeed::Batch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> records;
};

CompactKeyFeed::CompactKeyFeed(std::vector<CompactRebuild>& indexes, std::size_t record_length,
                               const EngineOptions& options)
    : indexes_(indexes),
      record_length_(record_length),
      threaded_(options.threads > 1 && !indexes.empty()),
      filling_(std::make_unique<Batch>()),
      keying_(std::make_unique<Batch>()) {
  Tags all;
  for (CompactRebuild& index : indexes_) {
    for (std::size_t tag = 0; tag < index.TagCount(); ++tag) all.emplace_back(&index, tag);
  }
  // The other thread takes the larger half: the caller reads and writes too.
  const std::size_t worker = (all.size() + 1) / 2;
  worker_tags_.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(worker));
  caller_tags_.assign(all.begin() + static_cast<std::ptrdiff_t>(worker), all.end());
}

CompactKeyFeed::~CompactKeyFeed() {
  if (keyed_.valid()) keyed_.wait();
}

Status CompactKeyFeed::Add(std::uint32_t record, const std::uint8_t* bytes) {
  if (!threaded_) {
    for (CompactRebuild& index : indexes_) {
      TS_RETURN_IF_ERROR(index.Add(record, std::span<const std::uint8_t>(bytes, record_length_)));
    }
    return Status::Ok();
  }
  filling_->bytes.insert(filling_->bytes.end(), bytes, bytes + record_length_);
  filling_->records.push_back(record);
  if (filling_->records.size() == kBatchRecords) return Launch();
  return Status::Ok();
}

Status CompactKeyFeed::KeyBatch(const Batch& batch, const Tags& tags) const {
  for (std::size_t i = 0; i < batch.records.size(); ++i) {
    const std::span<const std::uint8_t> bytes(batch.bytes.data() + i * record_length_,
                                              record_length_);
    for (const auto& [index, tag] : tags) TS_RETURN_IF_ERROR(index->AddTo(tag, batch.records[i], bytes));
  }
  return Status::Ok();
}

// Waits for the batch being keyed; then the other thread keys its tags of
// the filled one while the caller keys the rest.
Status CompactKeyFeed::Launch() {
  if (keyed_.valid()) TS_RETURN_IF_ERROR(keyed_.get());
  std::swap(filling_, keying_);
  filling_->bytes.clear();
  filling_->records.clear();
  const Batch* batch = keying_.get();
  keyed_ = std::async(std::launch::async, [this, batch] { return KeyBatch(*batch, worker_tags_); });
  return KeyBatch(*batch, caller_tags_);
}

Status CompactKeyFeed::Finish() {
  if (!threaded_) return Status::Ok();
  if (!filling_->records.empty()) TS_RETURN_IF_ERROR(Launch());
  if (keyed_.valid()) return keyed_.get();
  return Status::Ok();
}

}  // namespace engine::xbase
