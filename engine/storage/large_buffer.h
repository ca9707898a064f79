// Memory for the large arrays of an index sort (keys, slots): each array of
// 2 MB or more is mapped on its own, aligned to 2 MB and offered to the
// system for huge pages, which spares most of the page faults of filling
// hundreds of megabytes a run. Smaller arrays, and builds with the address
// sanitizer (which must see every allocation), use the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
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

 private:
  void Release() noexcept {
    if (data_ != nullptr) FreeLarge(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace engine
