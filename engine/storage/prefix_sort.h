// Sorting slots of keys by their first 16 bytes, held in the slot as two
// big-endian numbers (`high`, `low`): a radix sort on those bytes, with a
// comparison where they no longer tell slots apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace engine {

// Bytes [from, from + 8) of a key as a big-endian number, zeros past `end`.
inline std::uint64_t PrefixAt(const std::uint8_t* key, std::size_t from, std::size_t end) {
  std::uint64_t prefix = 0;
  for (std::size_t b = from; b < from + 8; ++b) prefix = (prefix << 8) | (b < end ? key[b] : 0);
  return prefix;
}

// Orders `a` by the prefixes of its slots from byte `byte` of the 16 on
// (American flag sort: one counting pass, then the slots swapped into their
// buckets in place, each bucket sorted on by the next byte), and by `less`
// where the prefixes no longer tell slots apart or few are left.
template <typename Slot, typename Less>
void SortByPrefix(Slot* a, std::size_t n, int byte, const Less& less) {
  constexpr std::size_t kSmall = 64;
  while (true) {
    if (n <= kSmall || byte == 16) {
      std::sort(a, a + n, less);
      return;
    }
    const auto digit = [byte](const Slot& slot) {
      const std::uint64_t word = byte < 8 ? slot.high : slot.low;
      return static_cast<std::size_t>((word >> (56 - 8 * (byte % 8))) & 0xFF);
    };
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[digit(a[i])];
    if (count[digit(a[0])] == n) {  // one bucket: nothing to move
      ++byte;
      continue;
    }
    std::size_t next[256];
    std::size_t end[256];
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
      next[d] = at;
      at += count[d];
      end[d] = at;
    }
    for (std::size_t d = 0; d < 256; ++d) {
      while (next[d] < end[d]) {
        Slot slot = a[next[d]];
        std::size_t to = digit(slot);
        while (to != d) {
          std::swap(slot, a[next[to]++]);
          to = digit(slot);
        }
        a[next[d]++] = slot;
      }
    }
    std::size_t from = 0;
    for (std::size_t d = 0; d < 256; ++d) {
      if (count[d] > 1) SortByPrefix(a + from, count[d], byte + 1, less);
      from += count[d];
    }
    return;
  }
}

}  // namespace engine
