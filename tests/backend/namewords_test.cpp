// The name byte helpers (sixteen bytes at a time, with overlapping blocks for the
// tail) against the plain byte loops, at every length and alignment.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/namewords.h"

namespace {

std::string Sample(std::mt19937& rng, size_t length) {
  static const char kBytes[] = {'a', 'Z', 'A', 'z', '@', '[', '`', '{',
                                '/', '\\', '.', '\x80', '\xC1', '\xDA', '\xFF', '0'};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kBytes) - 1);
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kBytes[pick(rng)];
  return s;
}

TEST(NameWords, FoldAndReplaceMatchTheByteLoopsAtEveryLength) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    for (size_t length = 0; length <= 70; ++length) {
      const std::string src = Sample(rng, length + 3);
      for (size_t start = 0; start < 3; ++start) {
        const char* from = src.data() + start;
        std::string folded, replaced;
        for (size_t i = 0; i < length; ++i) {
          const char c = from[i];
          folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
          replaced += c == '\\' ? '/' : c;
        }
        // Guard bytes after the output must stay untouched.
        std::string out(length + 4, '#');
        namewords::FoldCopy(out.data(), from, length);
        ASSERT_EQ(out, folded + "####") << "length " << length;
        out.assign(length + 4, '#');
        namewords::ReplaceCopy(out.data(), from, length, '\\', '/');
        ASSERT_EQ(out, replaced + "####") << "length " << length;
        // In place.
        std::string inPlace(from, length);
        namewords::FoldCopy(inPlace.data(), inPlace.data(), length);
        ASSERT_EQ(inPlace, folded) << "length " << length;
      }
    }
  }
}

}  // namespace
