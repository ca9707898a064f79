#include "engine/storage/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace engine {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLarge = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif
#else
constexpr bool kMapLarge = true;
#endif

bool Mapped(std::size_t bytes) { return kMapLarge && bytes >= kHugePage; }

std::size_t RoundUp(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  if (!Mapped(bytes)) return ::operator new(bytes);
  // Map one huge page more than needed and keep the aligned part.
  const std::size_t size = RoundUp(bytes);
  void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  auto* memory = reinterpret_cast<void*>(aligned);
  ::madvise(memory, size, MADV_HUGEPAGE);  // a hint; without it, ordinary pages
  return memory;
}

void FreeLarge(void* memory, std::size_t bytes) noexcept {
  if (!Mapped(bytes)) {
    ::operator delete(memory);
    return;
  }
  ::munmap(memory, RoundUp(bytes));
}

LargeBuffer BufferPool::Take(std::size_t bytes) {
  std::size_t least = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The smallest that is large enough.
    auto best = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->capacity() >= bytes && (best == held_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != held_.end()) {
      LargeBuffer taken = std::move(*best);
      held_.erase(best);
      return taken;
    }
    least = least_;
  }
  LargeBuffer fresh;
  fresh.Reserve(std::max(bytes, least));
  return fresh;
}

void BufferPool::Give(LargeBuffer buffer) {
  if (buffer.data() == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back(std::move(buffer));
  if (held_.size() > kMostHeld) {
    // The smallest goes.
    auto smallest = std::min_element(held_.begin(), held_.end(), [](const LargeBuffer& a, const LargeBuffer& b) {
      return a.capacity() < b.capacity();
    });
    held_.erase(smallest);
  }
}

}  // namespace engine
