// The in-memory string hash: its tail is read a word at a time, which must give
// the value of reading it byte by byte; and nearby names spread apart.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "rung1/stringhash.h"

namespace {

// The hash with its tail read byte by byte.
uint64_t HashBytewise(std::string_view text) {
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
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

TEST(StringHash, EveryLengthHashesAsReadByteByByte) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 48; ++i) text += static_cast<char>(byte(rng));
    // Every length and every start, so the tail sits at every offset.
    for (size_t start = 0; start < 8; ++start) {
      for (size_t length = 0; start + length <= text.size(); ++length) {
        const std::string_view view(text.data() + start, length);
        ASSERT_EQ(HashStringBytes(view), HashBytewise(view)) << "start " << start << " length " << length;
      }
    }
  }
}

TEST(StringHash, NamesDifferingInOneByteSpreadAcrossLowBits) {
  std::set<uint64_t> low;
  for (int i = 0; i < 256; ++i) {
    std::string name = "materials/set3/d0_f1.qmt";
    name[name.size() - 5] = static_cast<char>(i);
    low.insert(HashStringBytes(name) & 0xFFFF);
  }
  EXPECT_GT(low.size(), 250u);
}

}  // namespace
