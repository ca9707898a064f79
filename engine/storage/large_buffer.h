// Memory for the large arrays of an index sort (keys, slots): each array of
// 2 MB or more is mapped on its own, aligned to 2 MB and offered to the
// system for huge pages, which spares most of the page faults of filling
// hundreds of megabytes a run. Smaller arrays, and builds with the address
// sanitizer (which must see every allocation), use the ordinary heap.
#pragma once

#include <cstddef>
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

}  // namespace engine
