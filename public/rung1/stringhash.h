// A fast 64-bit hash of a byte string for in-memory tables (not stable across
// versions; never stored). Eight bytes at a time, and every byte reaches every
// bit: a multiply carries a difference only upwards, so the high half is folded
// down and mixed again at the end. Tables may index by any bits of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

inline uint64_t HashStringBytes(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  if (n) {
    // The last n bytes as a little-endian word, read without a byte loop: as the
    // top of the word that ends the text when there is one, else from two
    // overlapping 4-byte reads, else from the first, middle and last byte.
    uint64_t w;
    if (text.size() >= 8) {
      memcpy(&w, p + n - 8, 8);
      w >>= 8 * (8 - n);
    } else if (n >= 4) {
      uint32_t lo, hi;
      memcpy(&lo, p, 4);
      memcpy(&hi, p + n - 4, 4);
      w = lo | (static_cast<uint64_t>(hi) << (8 * (n - 4)));
    } else {
      const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i); };
      w = byte(0) | byte(n / 2) | byte(n - 1);
    }
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}
