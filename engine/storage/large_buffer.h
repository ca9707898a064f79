// Memory for the large arrays of an index sort (keys, slots): each array of
// 2 MB or more is mapped on its own, aligned to 2 MB and offered to the
// system for huge pages, which spares most of the page faults of filling
// hundreds of megabytes a run. Smaller arrays, and builds with the address
// sanitizer (which must see every allocation), use the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace engine {

void* AllocateLarge(std::size_t bytes);  // throws std::bad_alloc
void FreeLarge(void* memory, std::size_t bytes) noexcept;

template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* memory, std::size_t n) noexcept { FreeLarge(memory, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// Bytes from AllocateLarge, left uninitialised, for a buffer that is
// always written before it is read.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  LargeBuffer(LargeBuffer&& other) noexcept { Swap(other); }
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    Release();
    Swap(other);
    return *this;
  }
  ~LargeBuffer() { Release(); }

  // At least `bytes` bytes; what the buffer held is lost when it grows.
  std::uint8_t* Reserve(std::size_t bytes) {
    if (bytes > capacity_) {
      Release();
      data_ = static_cast<std::uint8_t*>(AllocateLarge(bytes));
      capacity_ = bytes;
    }
    return data_;
  }
  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  void Swap(LargeBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
  }
  void Release() noexcept {
    if (data_ != nullptr) FreeLarge(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Buffers that sorts have done with, for the next sort to reuse: memory
// already mapped costs no page faults to fill again. Holds a few; safe to
// share between threads.
class BufferPool {
 public:
  // From now on a fresh buffer is at least `least` bytes, so that it serves
  // the larger sorts that follow too: pages never touched cost nothing.
  void FreshAtLeast(std::size_t least) {
    std::lock_guard<std::mutex> lock(mutex_);
    least_ = least;
  }

  // A buffer of at least `bytes`, from the pool when one is large enough.
  LargeBuffer Take(std::size_t bytes);
  // Keeps `buffer` for a later Take, or frees it when the pool is full.
  void Give(LargeBuffer buffer);

 private:
  static constexpr std::size_t kMostHeld = 2;
  std::size_t least_ = 0;
  std::mutex mutex_;
  std::vector<LargeBuffer> held_;
};

}  // namespace engine
