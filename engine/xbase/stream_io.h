// Reading and writing a large file through fixed-size buffers, so that
// memory stays the same whatever the size of the table or its memos.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine::xbase {

inline constexpr std::size_t kChunkSize = 1 << 20;
// Reads through a window, so that the many small reads of record chunks and
// memos cost one system call per window.
class WindowReader {
 public:
  WindowReader(File& file, std::uint64_t size, std::size_t window)
      : file_(file), size_(size), window_size_(window) {}

  std::uint64_t Size() const { return size_; }
  const std::string& Path() const { return file_.Path(); }

  // Copies `n` bytes at `offset` into `out`. REQUIRES: offset + n <= Size().
  Status Read(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (offset < start_ || offset >= start_ + window_.size()) {
        TS_RETURN_IF_ERROR(Fill(offset));
      }
      const std::size_t at = static_cast<std::size_t>(offset - start_);
      const std::size_t take = std::min(n, window_.size() - at);
      std::memcpy(out, window_.data() + at, take);
      out += take;
      offset += take;
      n -= take;
    }
    return Status::Ok();
  }

  // The bytes from `offset` to the end of the window (refilled there when
  // `offset` lies outside it); empty at the end of the file.
  Result<std::pair<const std::uint8_t*, std::size_t>> Span(std::uint64_t offset) {
    if (offset >= size_) return std::pair<const std::uint8_t*, std::size_t>{nullptr, 0};
    if (offset < start_ || offset >= start_ + window_.size()) TS_RETURN_IF_ERROR(Fill(offset));
    const std::size_t at = static_cast<std::size_t>(offset - start_);
    return std::pair<const std::uint8_t*, std::size_t>{window_.data() + at, window_.size() - at};
  }

 private:
  Status Fill(std::uint64_t offset) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(window_size_, size_ - offset));
    window_.resize(n);
    start_ = offset;
    // The file was measured under the exclusive lock; it cannot shrink.
    return ReadExactly(file_, offset, window_.data(), n, "table data");
  }

  File& file_;
  std::uint64_t size_;
  std::size_t window_size_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> window_;
};

// Appends to a new file through a buffer.
class BufferedWriter {
 public:
  explicit BufferedWriter(File& file) : file_(file) { buffer_.reserve(kChunkSize); }

  std::uint64_t Position() const { return flushed_ + buffer_.size(); }
  // Bytes that have reached the file.
  std::uint64_t Flushed() const { return flushed_; }

  Status Append(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, kChunkSize - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + take);
      bytes += take;
      n -= take;
      if (buffer_.size() == kChunkSize) TS_RETURN_IF_ERROR(Flush());
    }
    return Status::Ok();
  }

  Status AppendZeros(std::size_t n) {
    static const std::uint8_t kZeros[4096] = {};
    while (n > 0) {
      const std::size_t take = std::min(n, sizeof kZeros);
      TS_RETURN_IF_ERROR(Append(kZeros, take));
      n -= take;
    }
    return Status::Ok();
  }

  // Overwrites bytes already appended.
  Status Patch(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    if (offset >= flushed_) {
      std::memcpy(buffer_.data() + (offset - flushed_), bytes, n);
      return Status::Ok();
    }
    return file_.WriteAt(offset, bytes, n);
  }

  Status Flush() {
    if (buffer_.empty()) return Status::Ok();
    TS_RETURN_IF_ERROR(file_.WriteAt(flushed_, buffer_.data(), buffer_.size()));
    flushed_ += buffer_.size();
    buffer_.clear();
    return Status::Ok();
  }

 private:
  File& file_;
  std::uint64_t flushed_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Copies `n` bytes from `offset` of `in` to the end of `out`.
// REQUIRES: offset + n <= in.Size().
inline Status CopyBytes(WindowReader& in, BufferedWriter& out, std::uint64_t offset,
                        std::uint64_t n) {
  while (n > 0) {
    TS_ASSIGN_OR_RETURN(auto span, in.Span(offset));
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, span.second));
    TS_RETURN_IF_ERROR(out.Append(span.first, take));
    offset += take;
    n -= take;
  }
  return Status::Ok();
}

// Ends a memo that a compacted memo file took from `start` on: zeros up to
// the next block, and the memo's block number, which with the blocks after
// it must fit 32 bits (kNotSupported naming `path` otherwise).
inline Result<std::uint32_t> EndMemo(BufferedWriter& out, std::uint64_t start,
                                     std::uint32_t block_size, const std::string& path) {
  const std::uint64_t used = out.Position() - start;
  TS_RETURN_IF_ERROR(
      out.AppendZeros(static_cast<std::size_t>((block_size - used % block_size) % block_size)));
  if (out.Position() / block_size > 0xFFFFFFFFu) {
    return Status::Error(kNotSupported,
                         path + ": the packed memo file needs more than 2^32 - 1 blocks");
  }
  return static_cast<std::uint32_t>(start / block_size);
}

}  // namespace engine::xbase
