// Byte-wise comparison of short keys, inline: a word at a time, without
// the call that memcmp costs on every key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine {

// memcmp of `n` bytes: negative, zero or positive.
inline int CompareBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  if (n >= 4) {
    std::uint32_t x;
    std::uint32_t y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    if (x != y) return __builtin_bswap32(x) < __builtin_bswap32(y) ? -1 : 1;
    n -= 4;
    a += 4;
    b += 4;
  }
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

// How many leading bytes `a` and `b` share, of `n`.
inline std::size_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) {
      const std::uint64_t differ = x ^ y;
      // The first byte in memory is the lowest on a little-endian machine.
      return at + static_cast<std::size_t>(
                      (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_ctzll(differ)
                                                                 : __builtin_clzll(differ)) /
                      8);
    }
  }
  while (at < n && a[at] == b[at]) ++at;
  return at;
}

}  // namespace engine
