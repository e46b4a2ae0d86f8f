// The name byte helpers (sixteen bytes at a time, with overlapping blocks for the
// tail) against the plain byte loops, at every length and alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

TEST(NameWords, ByteSearchesFindWhatTheByteLoopsFindAtEveryLength) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    for (size_t length = 0; length <= 70; ++length) {
      // An exactly sized buffer: ASan reports any read past it.
      const std::string text = Sample(rng, length);
      const std::unique_ptr<char[]> s(new char[length ? length : 1]);
      memcpy(s.get(), text.data(), length);
      std::vector<size_t> expected;
      for (size_t i = 0; i < length; ++i) {
        if (text[i] == '/') expected.push_back(i);
      }
      std::vector<size_t> seen;
      EXPECT_TRUE(namewords::ForEachByteAt(s.get(), length, '/', [&](size_t i) { return seen.push_back(i), true; }));
      ASSERT_EQ(seen, expected) << "length " << length;
      const char* last = namewords::LastByte(s.get(), length, '/');
      ASSERT_EQ(last, expected.empty() ? nullptr : s.get() + expected.back()) << "length " << length;
      // Stopping at the first match ends the search there.
      if (!expected.empty()) {
        seen.clear();
        EXPECT_FALSE(namewords::ForEachByteAt(s.get(), length, '/', [&](size_t i) { return seen.push_back(i), false; }));
        ASSERT_EQ(seen, std::vector<size_t>{expected.front()});
      }
    }
  }
}

TEST(NameWords, SameBytesFindsEveryDifferenceAtEveryLengthAndPlace) {
  // Each text sits in its own exactly sized buffer, so ASan reports any read past
  // either range.
  std::mt19937 rng(7);
  for (size_t length = 0; length <= 70; ++length) {
    const std::string text = Sample(rng, length);
    const std::unique_ptr<char[]> a(new char[length ? length : 1]);
    const std::unique_ptr<char[]> b(new char[length ? length : 1]);
    memcpy(a.get(), text.data(), length);
    memcpy(b.get(), text.data(), length);
    ASSERT_TRUE(namewords::SameBytes(a.get(), b.get(), length)) << "length " << length;
    for (size_t at = 0; at < length; ++at) {
      for (const char flip : {'\x01', '\x20', '\x80'}) {
        b[at] = static_cast<char>(b[at] ^ flip);
        ASSERT_FALSE(namewords::SameBytes(a.get(), b.get(), length)) << "length " << length << " at " << at;
        b[at] = text[at];
      }
    }
  }
  EXPECT_TRUE(namewords::SameText("", ""));
  EXPECT_TRUE(namewords::SameText("dir/file.txt", "dir/file.txt"));
  EXPECT_FALSE(namewords::SameText("dir/file.txt", "dir/file.tx"));
  EXPECT_FALSE(namewords::SameText("dir/file.txt", "dir/File.txt"));
}

// The hash reads every byte of the text and no byte outside it: each flipped bit
// at every length and place changes it (ASan, with exactly sized buffers, reports
// a read outside), texts that differ only in length differ, and equal texts at
// other addresses hash alike.
TEST(NameWords, HashSeesEveryByteAndOnlyTheText) {
  std::mt19937 rng(5);
  std::vector<uint64_t> zeros;  // the hash of n zero bytes, for each n
  for (size_t length = 0; length <= 80; ++length) {
    const std::string text = Sample(rng, length);
    const std::unique_ptr<char[]> a(new char[length ? length : 1]);
    memcpy(a.get(), text.data(), length);
    const uint64_t h = namewords::Hash(a.get(), length);
    ASSERT_EQ(namewords::Hash(text), h) << "length " << length;
    for (size_t at = 0; at < length; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        a[at] = static_cast<char>(a[at] ^ (1 << bit));
        ASSERT_NE(namewords::Hash(a.get(), length), h) << "length " << length << " at " << at << " bit " << bit;
        a[at] = text[at];
      }
    }
    const std::string zero(length, '\0');
    zeros.push_back(namewords::Hash(zero));
  }
  std::sort(zeros.begin(), zeros.end());
  EXPECT_EQ(std::unique(zeros.begin(), zeros.end()), zeros.end());
}

// The folded hash is the hash of the folded text, at every length (ASan: it too
// reads no byte outside the text), and the word fold makes of every byte at every
// place in a word what the byte fold makes of it.
TEST(NameWords, FoldedHashIsTheHashOfTheFoldedText) {
  for (int c = 0; c < 256; ++c) {
    for (int at = 0; at < 8; ++at) {
      const uint64_t word = (uint64_t{0x5A41615B40} ^ (uint64_t{0xFF} << (8 * at))) | (uint64_t(c) << (8 * at));
      uint64_t expected = 0;
      for (int i = 0; i < 8; ++i) {
        const char byte = static_cast<char>(word >> (8 * i));
        expected |= uint64_t(static_cast<unsigned char>(namewords::FoldByte(byte))) << (8 * i);
      }
      ASSERT_EQ(namewords::FoldWord(word), expected) << "byte " << c << " at " << at;
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    for (size_t length = 0; length <= 80; ++length) {
      const std::string text = Sample(rng, length);
      std::string folded(text);
      namewords::FoldCopy(folded.data(), text.data(), length);
      const std::unique_ptr<char[]> exact(new char[length ? length : 1]);
      memcpy(exact.get(), text.data(), length);
      ASSERT_EQ(namewords::FoldedHash(exact.get(), length), namewords::Hash(folded)) << "length " << length;
    }
  }
}

// The index takes its table slots, memo places and name-filter bits from several
// bit ranges of the hash; each range spreads the names of a game's directories
// evenly (a chi-square over 256 buckets well below what an uneven spread gives).
TEST(NameWords, HashSpreadsNamesOverEveryBitRangeTheIndexUses) {
  std::vector<std::vector<std::string>> sets(3);
  for (int i = 0; i < 8192; ++i) {
    sets[0].push_back("d0_f" + std::to_string(i) + ".qmt");
    sets[1].push_back("/home/player/game/hl2/materials/models/props_" + std::to_string(i));
    sets[2].push_back("/home/player/game/mod" + std::to_string(i % 64) + "/materials/set" + std::to_string(i / 64));
  }
  for (const std::vector<std::string>& names : sets) {
    for (const int shift : {0, 7, 8, 20, 23, 32, 40}) {
      std::vector<int> buckets(256);
      for (const std::string& name : names) ++buckets[(namewords::Hash(name) >> shift) & 255];
      const double expected = static_cast<double>(names.size()) / buckets.size();
      double chiSquare = 0;
      for (const int n : buckets) chiSquare += (n - expected) * (n - expected) / expected;
      EXPECT_LT(chiSquare, 400) << names[0] << " shift " << shift;  // 255 degrees of freedom
    }
  }
}

}  // namespace
