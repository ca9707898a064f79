// External sort: runs in a scratch file, merged through a heap of readers.
#include "engine/storage/sort_runs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace engine {
namespace {

constexpr std::size_t kMaxBufferBytes = 1 << 20;
constexpr std::size_t kMinReadBufferBytes = 4096;

std::string ScratchName() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, ".tablesmith-sort-%016llx",
                static_cast<unsigned long long>(generator()));
  return buf;
}

}  // namespace

// A run being read back: a buffer of its next records.
struct SortRuns::Reader {
  std::uint64_t offset = 0;     // of the run's first record not yet in the buffer
  std::uint64_t remaining = 0;  // records not yet in the buffer
  std::vector<std::uint8_t> buffer;
  std::size_t at = 0;           // the current record in the buffer
  std::size_t held = 0;         // records in the buffer
};

SortRuns::SortRuns(Env& env, std::string dir, std::size_t record_size, Less less,
                   std::size_t memory)
    : env_(env), dir_(std::move(dir)), record_size_(std::max<std::size_t>(1, record_size)),
      less_(std::move(less)) {
  const std::size_t read_bytes =
      std::clamp<std::size_t>(memory / 16, kMinReadBufferBytes, kMaxBufferBytes);
  read_buffer_records_ = std::max<std::size_t>(1, read_bytes / record_size_);
  fan_in_ = std::max<std::size_t>(2, memory / (read_buffer_records_ * record_size_));
  write_buffer_bytes_ =
      std::max<std::size_t>(1, std::min(memory / 4, kMaxBufferBytes) / record_size_) * record_size_;
}

SortRuns::~SortRuns() = default;

Status SortRuns::Append(const std::uint8_t* record) {
  if (!file_) {
    // The file needs no name: nothing stays behind after a crash.
    TS_ASSIGN_OR_RETURN(file_, env_.OpenScratch(dir_, ScratchName()));
    write_buffer_.reserve(write_buffer_bytes_);
  }
  if (open_.count == 0) open_.offset = end_;
  write_buffer_.insert(write_buffer_.end(), record, record + record_size_);
  end_ += record_size_;
  ++open_.count;
  ++records_;
  if (write_buffer_.size() >= write_buffer_bytes_) return Flush();
  return Status::Ok();
}

Status SortRuns::EndRun() {
  if (open_.count > 0) runs_.push_back(open_);
  open_ = Run{};
  return Status::Ok();
}

Status SortRuns::Flush() {
  if (write_buffer_.empty()) return Status::Ok();
  TS_RETURN_IF_ERROR(file_->WriteAt(flushed_, write_buffer_.data(), write_buffer_.size()));
  flushed_ += write_buffer_.size();
  write_buffer_.clear();
  return Status::Ok();
}

Status SortRuns::Advance(Reader& reader) {
  if (++reader.at < reader.held) return Status::Ok();
  return Fill(reader);
}

Status SortRuns::Fill(Reader& reader) {
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(reader.remaining, read_buffer_records_));
  reader.at = 0;
  reader.held = n;
  if (n == 0) return Status::Ok();
  reader.buffer.resize(n * record_size_);
  TS_RETURN_IF_ERROR(
      ReadExactly(*file_, reader.offset, reader.buffer.data(), reader.buffer.size(), "sort run"));
  reader.offset += reader.buffer.size();
  reader.remaining -= n;
  return Status::Ok();
}

bool SortRuns::ReaderAfter(std::size_t a, std::size_t b) const {
  const std::uint8_t* x = readers_[a].buffer.data() + readers_[a].at * record_size_;
  const std::uint8_t* y = readers_[b].buffer.data() + readers_[b].at * record_size_;
  if (less_(y, x)) return true;
  if (less_(x, y)) return false;
  return a > b;  // equal records: the earlier run first
}

Status SortRuns::StartMerge(const std::vector<Run>& runs) {
  readers_.assign(runs.size(), Reader{});
  heap_.clear();
  handed_out_ = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Reader& reader = readers_[i];
    reader.offset = runs[i].offset;
    reader.remaining = runs[i].count;
    TS_RETURN_IF_ERROR(Fill(reader));
    if (reader.held > 0) heap_.push_back(i);
  }
  std::make_heap(heap_.begin(), heap_.end(),
                 [this](std::size_t a, std::size_t b) { return ReaderAfter(a, b); });
  return Status::Ok();
}

Result<const std::uint8_t*> SortRuns::Next() {
  const auto after = [this](std::size_t a, std::size_t b) { return ReaderAfter(a, b); };
  if (handed_out_) {
    handed_out_ = false;
    std::pop_heap(heap_.begin(), heap_.end(), after);
    Reader& reader = readers_[heap_.back()];
    TS_RETURN_IF_ERROR(Advance(reader));
    if (reader.held == 0) {
      heap_.pop_back();
    } else {
      std::push_heap(heap_.begin(), heap_.end(), after);
    }
  }
  if (heap_.empty()) return static_cast<const std::uint8_t*>(nullptr);
  handed_out_ = true;
  const Reader& top = readers_[heap_.front()];
  return static_cast<const std::uint8_t*>(top.buffer.data() + top.at * record_size_);
}

Result<SortRuns::Run> SortRuns::MergeInto(const std::vector<Run>& runs) {
  TS_RETURN_IF_ERROR(StartMerge(runs));
  Run merged;
  merged.offset = end_;
  while (true) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* record, Next());
    if (record == nullptr) break;
    write_buffer_.insert(write_buffer_.end(), record, record + record_size_);
    end_ += record_size_;
    ++merged.count;
    if (write_buffer_.size() >= write_buffer_bytes_) TS_RETURN_IF_ERROR(Flush());
  }
  TS_RETURN_IF_ERROR(Flush());
  return merged;
}

Status SortRuns::Rewind() {
  if (file_) TS_RETURN_IF_ERROR(Flush());
  // Too many runs to read at once: the first ones are merged into one,
  // which takes their place, until the rest can be.
  while (runs_.size() > fan_in_) {
    const auto group_end = runs_.begin() + static_cast<std::ptrdiff_t>(fan_in_);
    TS_ASSIGN_OR_RETURN(const Run merged, MergeInto(std::vector<Run>(runs_.begin(), group_end)));
    runs_.erase(runs_.begin(), group_end);
    runs_.insert(runs_.begin(), merged);
  }
  return StartMerge(runs_);
}

RecordSorter::RecordSorter(Env& env, std::string dir, std::size_t record_size,
                           SortRuns::Less less, std::size_t memory)
    : env_(env), dir_(std::move(dir)), record_size_(std::max<std::size_t>(1, record_size)),
      less_(std::move(less)), memory_(memory),
      // Positions in held_ are 32-bit.
      run_records_(std::clamp<std::size_t>(memory / (record_size_ + sizeof(std::uint32_t)), 1,
                                           0xFFFFFFFF)) {}

void RecordSorter::Reserve(std::uint64_t records) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(records, run_records_));
  held_.reserve(n * record_size_);
  order_.reserve(n);
}

Status RecordSorter::Add(const std::uint8_t* record) {
  if (order_.size() == run_records_) TS_RETURN_IF_ERROR(Spill());
  order_.push_back(static_cast<std::uint32_t>(order_.size()));
  held_.insert(held_.end(), record, record + record_size_);
  return Status::Ok();
}

void RecordSorter::SortHeld() {
  const std::uint8_t* base = held_.data();
  const std::size_t size = record_size_;
  std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return less_(base + std::size_t{a} * size, base + std::size_t{b} * size);
  });
}

Status RecordSorter::Spill() {
  if (!runs_) runs_ = std::make_unique<SortRuns>(env_, dir_, record_size_, less_, memory_);
  SortHeld();
  for (const std::uint32_t at : order_) {
    TS_RETURN_IF_ERROR(runs_->Append(held_.data() + std::size_t{at} * record_size_));
  }
  TS_RETURN_IF_ERROR(runs_->EndRun());
  order_.clear();
  held_.clear();
  return Status::Ok();
}

Status RecordSorter::Finish() {
  if (!runs_) {
    SortHeld();
    return Status::Ok();
  }
  if (!order_.empty()) TS_RETURN_IF_ERROR(Spill());
  std::vector<std::uint8_t>().swap(held_);
  std::vector<std::uint32_t>().swap(order_);
  return runs_->Rewind();
}

Result<const std::uint8_t*> RecordSorter::Next() {
  if (runs_) return runs_->Next();
  if (next_ == order_.size()) return static_cast<const std::uint8_t*>(nullptr);
  return held_.data() + std::size_t{order_[next_++]} * record_size_;
}

std::string ScratchDirForReading(Env& env, const std::string& table_dir) {
  const Status writable = env.CheckWritable(table_dir);
  if (writable.IsOk() || writable.Code() == kNotSupported) return table_dir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace engine
