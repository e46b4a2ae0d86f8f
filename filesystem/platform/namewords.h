// Name bytes handled sixteen at a time (SSE2, which every x86-64 processor has):
// each test gives 0xFF in the bytes it selects and 0 elsewhere. Used where every
// lookup passes (fixing a name, turning separators, folding case).
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/hotpath.h"

namespace namewords {

using Block = __m128i;

inline Block LoadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreBlock(char* p, Block b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }
inline Block Splat(char c) { return _mm_set1_epi8(c); }
inline Block Equal(Block b, char c) { return _mm_cmpeq_epi8(b, Splat(c)); }
// One bit per byte (bit i for byte i) of a test's result.
inline unsigned Bits(Block test) { return static_cast<unsigned>(_mm_movemask_epi8(test)); }

// ASCII capitals; bytes from 0x80 on compare as negative, so never one.
inline Block Capitals(Block b) {
  return _mm_and_si128(_mm_cmpgt_epi8(b, Splat('A' - 1)), _mm_cmplt_epi8(b, Splat('Z' + 1)));
}
// Capitals made small ('A'..'Z' have 0x20 clear).
inline Block Fold(Block b) { return _mm_or_si128(b, _mm_and_si128(Capitals(b), Splat(0x20))); }
// Every byte `from` turned into `to`.
inline Block Replace(Block b, char from, char to) {
  return _mm_xor_si128(b, _mm_and_si128(Equal(b, from), Splat(static_cast<char>(from ^ to))));
}

inline char FoldByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// dest[i] = the byte op makes of src[i] for n bytes, where blockOp does to a
// block what byteOp does to a byte (and doing it twice changes nothing more).
// From 8 bytes on, blocks that overlap the last whole one (or the two halves of
// one block) cover the tail; dest and src must not overlap unless equal.
template <class BlockOp, class ByteOp>
inline void Transform(char* dest, const char* src, size_t n, BlockOp blockOp, ByteOp byteOp) {
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) StoreBlock(dest + i, blockOp(LoadBlock(src + i)));
    if (i < n) StoreBlock(dest + n - 16, blockOp(LoadBlock(src + n - 16)));
  } else if (n >= 8) {
    // Bytes [0, 8) and [n - 8, n) as the two halves of one block.
    const Block lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
    const Block hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + n - 8));
    const Block b = blockOp(_mm_unpacklo_epi64(lo, hi));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dest + n - 8), _mm_unpackhi_epi64(b, b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), b);
  } else {
    for (size_t i = 0; i < n; ++i) dest[i] = byteOp(src[i]);
  }
}

// Copies n bytes with ASCII capitals made small.
inline void FoldCopy(char* dest, const char* src, size_t n) { Transform(dest, src, n, Fold, FoldByte); }

// Copies n bytes (without a call for the short texts of names).
inline void CopyBytes(char* dest, const char* src, size_t n) {
  Transform(
      dest, src, n, [](Block b) { return b; }, [](char c) { return c; });
}

// Copies n bytes with every `from` byte turned into `to`.
inline void ReplaceCopy(char* dest, const char* src, size_t n, char from, char to) {
  Transform(
      dest, src, n, [=](Block b) { return Replace(b, from, to); }, [=](char c) { return c == from ? to : c; });
}

// Calls f(i) for each i in [0, n) where s[i] == c, in order, until f returns
// false; returns false when it did. Reads stay inside s[0, n).
template <class F>
inline bool ForEachByteAt(const char* s, size_t n, char c, F f) {
  const auto visit = [&](size_t base, unsigned bits) {
    for (; bits; bits &= bits - 1) {
      if (!f(base + static_cast<size_t>(__builtin_ctz(bits)))) return false;
    }
    return true;
  };
  if (n < 16) {
    for (size_t i = 0; i < n; ++i) {
      if (s[i] == c && !f(i)) return false;
    }
    return true;
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (!visit(i, Bits(Equal(LoadBlock(s + i), c)))) return false;
  }
  // The tail: the last 16 bytes, without the ones seen already.
  return i == n || visit(i, Bits(Equal(LoadBlock(s + n - 16), c)) >> (16 - (n - i)));
}

// Whether s[0, n) holds a or b. Reads stay inside s[0, n) (the tail is the last
// 16 bytes again).
inline bool HasEitherByte(const char* s, size_t n, char a, char b) {
  const auto either = [&](Block block) { return Bits(_mm_or_si128(Equal(block, a), Equal(block, b))); };
  if (n < 16) {
    for (size_t i = 0; i < n; ++i) {
      if (s[i] == a || s[i] == b) return true;
    }
    return false;
  }
  for (size_t i = 0; i + 16 <= n; i += 16) {
    if (either(LoadBlock(s + i))) return true;
  }
  return either(LoadBlock(s + n - 16)) != 0;
}

// The last c in s[0, n), or null: the last block is tested in line, which
// settles names whose last separator is in their last 16 bytes.
inline const char* LastByte(const char* s, size_t n, char c) {
  if (n >= 16) {
    if (const unsigned bits = Bits(Equal(LoadBlock(s + n - 16), c))) return s + n - 16 + (31 - __builtin_clz(bits));
    n -= 16;
  }
  return static_cast<const char*>(memrchr(s, c, n));
}

// Whether a[0, n) and b[0, n) hold the same bytes, without a call for the short
// texts of names (reads stay inside both ranges: the tail is an overlapping load).
QFS_HOT inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (Bits(_mm_cmpeq_epi8(LoadBlock(a + i), LoadBlock(b + i))) != 0xFFFF) return false;
    }
    return i == n || Bits(_mm_cmpeq_epi8(LoadBlock(a + n - 16), LoadBlock(b + n - 16))) == 0xFFFF;
  }
  // Two overlapping words from each side: the first and the last `size` bytes.
  const auto sameEnds = [&](auto word) {
    constexpr size_t size = sizeof(word);
    decltype(word) a1, a2, b1, b2;
    memcpy(&a1, a, size), memcpy(&a2, a + n - size, size);
    memcpy(&b1, b, size), memcpy(&b2, b + n - size, size);
    return ((a1 ^ b1) | (a2 ^ b2)) == 0;
  };
  if (n >= 8) return sameEnds(uint64_t{});
  if (n >= 4) return sameEnds(uint32_t{});
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

// ASCII capitals of a word made small, byte by byte (bytes from 0x80 on stay):
// what FoldByte does to each of its bytes, without a branch.
[[gnu::always_inline]] inline uint64_t FoldWord(uint64_t w) {
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  const uint64_t low = w & kLow;  // per byte at most 0x7F: the sums below carry into no other byte
  const uint64_t fromA = low + (0x80 - 'A') * kOnes;      // high bit: at least 'A'
  const uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;  // high bit: past 'Z'
  return w | ((fromA & ~pastZ & ~w & kHigh) >> 2);        // 0x80 >> 2 is the 0x20 that makes it small
}

// A 64-bit hash of a name for in-memory tables and memos (never stored): sixteen
// bytes a step in two lanes, mixed once at the end, so that the ~40-byte
// directory part every lookup hashes costs a few instructions per word. A lane
// carries a difference only upwards, so each is folded down before the mix; the
// length seeds it, and the last sixteen bytes (or the two ends of a shorter
// text) are read in overlapping words. Every table and memo behind it compares
// whole texts: a poor spread would cost time, never an answer.
// HashWords hashes the bytes as `transform` makes them, word by word (the
// transform of a word is that of each of its bytes and leaves a zero byte zero),
// so that a fold of the words hashes as the folded text would.
template <class Transform>
inline uint64_t HashWords(const char* p, size_t n, Transform transform) {
  constexpr uint64_t kA = 0xBF58476D1CE4E5B9ull, kB = 0x94D049BB133111EBull;
  const auto word = [&](const char* q) {
    uint64_t w;
    memcpy(&w, q, 8);
    return transform(w);
  };
  uint64_t a = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull, b = 0;
  if (n > 16) {
    const char* last = p + n - 16;
    for (; p < last; p += 16) {
      a = (a ^ word(p)) * kA;
      b = (b ^ word(p + 8)) * kB;
    }
    a ^= word(last);
    b ^= word(last + 8);
  } else if (n >= 8) {
    a ^= word(p);
    b ^= word(p + n - 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + n - 4, 4);
    a ^= transform(lo | (static_cast<uint64_t>(hi) << 32));
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i); };
    a ^= transform(byte(0) | byte(n / 2) | byte(n - 1));
  }
  a ^= a >> 32;
  b ^= b >> 32;
  uint64_t h = a * kA ^ b * kB;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 29);
}

inline uint64_t Hash(const char* p, size_t n) {
  return HashWords(p, n, [](uint64_t w) { return w; });
}
// Hash of the text with ASCII capitals made small (as FoldCopy makes it), without the copy.
inline uint64_t FoldedHash(const char* p, size_t n) {
  return HashWords(p, n, [](uint64_t w) { return FoldWord(w); });  // a lambda, so that it is in line
}
inline uint64_t Hash(std::string_view s) { return Hash(s.data(), s.size()); }

}  // namespace namewords
