/*
 * Table-driven tests that run each Q_ string function over rows of inputs and expected results.
 * The functions that write go mostly into a Guarded buffer preset to '#', so a row checks the text
 * produced and also that nothing was stored past the size passed in. Compare, find and fold tests
 * work on plain strings instead, and the duplicate test needs g_pMemAlloc to release its copies.
 * The rows pin down the edges: sizes of zero or less, null arguments, exact fits and bytes above
 * 0x7F.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {

constexpr int kGuard = 32;  // buffers are this big; bytes past the given size must stay '#'

// Output buffer with a known fill. The size handed to the function under test is smaller than or
// equal to kGuard, so an overrun lands in bytes that IntactFrom can still inspect.
struct Guarded {
  char buf[kGuard];
  Guarded() { memset(buf, '#', sizeof(buf)); }
  // The default constructor runs first, so bytes after the copied NUL still hold '#'. The text and
  // its NUL must fit in kGuard bytes.
  explicit Guarded(const char* init) : Guarded() { memcpy(buf, init, strlen(init) + 1); }
  // True when no byte at or past size was written.
  bool IntactFrom(int size) const {
    // A negative size is treated as 0, so for size -1 the whole buffer has to be untouched.
    for (int i = size < 0 ? 0 : size; i < kGuard; ++i) {
      if (buf[i] != '#') return false;
    }
    return true;
  }
};

struct CopyCase {
  const char* src;
  int size;
  const char* expected;  // null: nothing written
};

TEST(StrCopy, CopiesCutsAndTerminates) {
  const CopyCase cases[] = {
      {"abc", 4, "abc"}, {"abcd", 4, "abc"}, {"abcdef", 2, "a"}, {"abc", 1, ""},
      {"", 5, ""},       {nullptr, 3, ""},   {"abc", 0, nullptr}, {"abc", -1, nullptr},
  };
  for (const CopyCase& c : cases) {
    // std::string cannot be built from a null pointer, so the null source gets a printable name in
    // the trace.
    SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " size " + std::to_string(c.size));
    Guarded g;
    Q_CopyString(g.buf, c.src, c.size);
    EXPECT_TRUE(g.IntactFrom(c.size));
    if (c.expected) {
      EXPECT_STREQ(g.buf, c.expected);
    } else {
      // With size 0 or -1 not even a terminator may be written, so there is no string to compare
      // and all 32 bytes must still be '#'.
      EXPECT_TRUE(g.IntactFrom(0));
    }
  }
}

TEST(StrCopy, PadsTheRestOfTheBufferWithNuls) {
  Guarded g;
  Q_CopyString(g.buf, "ab", 6);
  // Both strings are built with an explicit length of 6. Without it they would end at the first
  // NUL and the padding would not be compared.
  EXPECT_EQ(std::string(g.buf, 6), std::string("ab\0\0\0\0", 6));
  EXPECT_TRUE(g.IntactFrom(6));
}

// dest is the text already in the buffer, size is the whole buffer including the NUL, and maxCount
// limits the characters taken from src, with -1 for no limit.
struct AppendCase {
  const char* dest;
  const char* src;
  int size;
  int maxCount;
  const char* expected;
};

TEST(StrAppend, AppendsWithinSizeAndCount) {
  const AppendCase cases[] = {
      {"ab", "cde", 6, -1, "abcde"},  // exactly fits
      {"ab", "cde", 5, -1, "abcd"},   // cut by the size
      {"ab", "cde", 3, -1, "ab"},     // no room at all
      {"ab", "cde", 10, 2, "abcd"},   // cut by the count
      {"ab", "cde", 10, 0, "ab"},     // count 0 appends nothing
      {"ab", "cde", 10, 9, "abcde"},  // count beyond the source
      {"", "xyz", 3, -1, "xy"},
      {"abcdef", "x", 3, -1, "ab"},  // unterminated within size: terminated, nothing added
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(std::string(c.dest) + "+" + c.src + " size " + std::to_string(c.size) + " max " +
                 std::to_string(c.maxCount));
    Guarded g(c.dest);
    Q_AppendString(g.buf, c.src, c.size, c.maxCount);
    EXPECT_STREQ(g.buf, c.expected);
    // The constructor itself wrote dest and its NUL, so the check starts after whichever reaches
    // further. For "abcdef" with size 3, bytes 3 to 6 hold the old "def" and NUL, and checking
    // starts at 7.
    EXPECT_TRUE(g.IntactFrom(std::max<int>(c.size, static_cast<int>(strlen(c.dest)) + 1)));
  }
}

// Turns variable arguments into a va_list, so the same rows can drive Q_FormatStringV and
// Q_FormatString.
int FormatV(char* dest, int size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Q_FormatStringV(dest, size, fmt, args);
  va_end(args);
  return n;
}

struct FormatCase {
  int size;
  const char* expected;
  int result;
};

// The result alone does not tell a fit from a cut: size 11 fits and returns the length 10, while
// size 10 drops the '0' and returns the size, also 10.
TEST(StrFormat, ReturnsLengthWhenItFitsAndSizeWhenCut) {
  // "%s%d" of "abcdefghi", 0 is the 10 characters "abcdefghi0".
  const FormatCase cases[] = {
      {11, "abcdefghi0", 10}, {32, "abcdefghi0", 10}, {10, "abcdefghi", 10},
      {4, "abc", 4},          {1, "", 1},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.size);
    Guarded a, b;
    EXPECT_EQ(Q_FormatString(a.buf, c.size, "%s%d", "abcdefghi", 0), c.result);
    EXPECT_STREQ(a.buf, c.expected);
    EXPECT_TRUE(a.IntactFrom(c.size));
    EXPECT_EQ(FormatV(b.buf, c.size, "%s%d", "abcdefghi", 0), c.result);
    EXPECT_STREQ(b.buf, c.expected);
  }
  Guarded g;
  EXPECT_EQ(Q_FormatString(g.buf, 0, "%s", "x"), 0);
  EXPECT_TRUE(g.IntactFrom(0));
}

// noCase is the result of the unbounded compare, which ignores count. noCaseN and caseN are the
// results of the two compares that stop after count bytes.
struct CompareCase {
  const char* a;
  const char* b;
  int count;  // for the bounded compares
  int noCase;
  int noCaseN;
  int caseN;
};

TEST(StrCompare, FoldsAsciiAndOrdersUnsignedBytes) {
  const CompareCase cases[] = {
      {"abc", "ABD", 10, -1, -1, 1},        // 'a' > 'A' case-sensitively
      {"ABC", "ab", 10, 1, 1, -1},          // prefix sorts first
      {"", "", 10, 0, 0, 0},
      {"Hello", "hELLO", 10, 0, 0, -1},
      {"a_", "aA", 10, -1, -1, 1},          // letters fold down: '_' (0x5f) < 'a'
      {"[", "A", 10, -1, -1, 1},            // '[' (0x5b) < 'a'
      {"abcX", "ABCy", 3, -1, 0, 1},        // bounded compares stop after 3 bytes
      {"abcX", "abcy", 3, -1, 0, 0},
      {"abcX", "ABCy", 4, -1, -1, 1},
      {"a", "b", 0, -1, 0, 0},              // count 0 compares nothing
      {"a", "b", -1, -1, 0, 0},
      {"\xC4x", "\xE4x", 10, -1, -1, -1},   // high bytes do not fold
      {"\xC4", "\xC4", 10, 0, 0, 0},
      {"x\x80", "X\x7f", 10, 1, 1, 1},      // high bytes compare unsigned
      {"ab\0x", "ab\0y", 4, 0, 0, 0},       // nothing is compared past a shared NUL
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n " + std::to_string(c.count));
    EXPECT_EQ(Q_CompareNoCase(c.a, c.b), c.noCase);
    // Swapping the arguments must flip the sign exactly, which works because the expected results
    // are only -1, 0 and 1.
    EXPECT_EQ(Q_CompareNoCase(c.b, c.a), -c.noCase);
    EXPECT_EQ(Q_CompareNoCaseN(c.a, c.b, c.count), c.noCaseN);
    EXPECT_EQ(Q_CompareN(c.a, c.b, c.count), c.caseN);
  }
}

TEST(StrCompare, SamePointerAndNullStrings) {
  const char* s = "abc";
  EXPECT_EQ(Q_CompareNoCase(s, s), 0);
  EXPECT_EQ(Q_CompareNoCase(nullptr, nullptr), 0);
  // A null string sorts before an empty one, although two nulls are equal.
  EXPECT_EQ(Q_CompareNoCase(nullptr, ""), -1);
  EXPECT_EQ(Q_CompareNoCase("", nullptr), 1);
  EXPECT_EQ(Q_CompareNoCaseN(nullptr, "a", 1), -1);
  EXPECT_EQ(Q_CompareN("a", nullptr, 1), 1);
}

struct FindCase {
  const char* text;
  const char* pattern;
  int offset;  // -1: not found
};

TEST(StrFindNoCase, FindsFirstFoldedOccurrence) {
  // An empty pattern counts as not found, unlike strstr, which would return the start of the text.
  const FindCase cases[] = {
      {"Materials\\Brick.QMT", "brick", 10},
      {"maps\\x.qtf", "MAPS\\", 0},
      {"aab", "ab", 1},
      {"abab", "BA", 1},
      {"abc", "abcd", -1},
      {"abc", "", -1},
      {"", "a", -1},
      {"\xC4q", "\xE4", -1},  // high bytes match only themselves
      {"x\xC4q", "\xC4Q", 1},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    const char* found = Q_FindNoCase(c.text, c.pattern);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      // This compares addresses, not characters, so the result must point into the text that was
      // passed in.
      EXPECT_EQ(found, c.text + c.offset);
    }
  }
  EXPECT_EQ(Q_FindNoCase(static_cast<const char*>(nullptr), "a"), nullptr);
  EXPECT_EQ(Q_FindNoCase("a", nullptr), nullptr);
}

TEST(StrFold, ChangesOnlyAsciiLetters) {
  // The array is writable because folding happens in place. '@' and '[' are the neighbours of 'A'
  // to 'Z', and '`' and '{' below are those of 'a' to 'z', so a range that is off by one shows up.
  char lower[] = "AbC\xC4z_[@9\xE4";
  EXPECT_EQ(Q_ToLower(lower), lower);
  EXPECT_STREQ(lower, "abc\xC4z_[@9\xE4");
  char upper[] = "AbC\xC4z_`{9\xE4";
  EXPECT_EQ(Q_ToUpper(upper), upper);
  EXPECT_STREQ(upper, "ABC\xC4Z_`{9\xE4");
  EXPECT_EQ(Q_ToLower(nullptr), nullptr);
}

// result counts the bytes written plus the NUL, or is 0 when the text was cut. Cut text is still
// stored and terminated: "abc" in 3 bytes leaves "ab" and returns 0.
struct WideCase {
  std::u16string wide;
  int size;
  std::string expected;
  int result;
};

TEST(StrWideToUtf8, ConvertsAndReportsBytesWithNul) {
  const WideCase cases[] = {
      {u"abc", 8, "abc", 4},
      {u"abc", 4, "abc", 4},                           // exact fit
      {u"abc", 3, "ab", 0},                            // does not fit
      {u"\u00e9t\u00e9", 6, "\xC3\xA9t\xC3\xA9", 6},   // two-byte sequences
      {u"\u00e9", 2, "", 0},                           // a sequence is never split
      {u"\u20ac", 4, "\xE2\x82\xAC", 4},
      {u"\U0001F600", 5, "\xF0\x9F\x98\x80", 5},       // surrogate pair
      {std::u16string(1, char16_t(0xD800)) + u"a", 8, "\xEF\xBF\xBD" "a", 5},  // lone high
      {std::u16string(1, char16_t(0xDC00)), 8, "\xEF\xBF\xBD", 4},             // lone low
      {u"", 1, "", 1},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.expected + " size " + std::to_string(c.size));
    Guarded g;
    EXPECT_EQ(Q_WideToUtf8(c.wide.c_str(), g.buf, c.size), c.result);
    EXPECT_EQ(std::string(g.buf), c.expected);
    EXPECT_TRUE(g.IntactFrom(c.size));
  }
  Guarded g;
  EXPECT_EQ(Q_WideToUtf8(u"a", g.buf, 0), 0);
  EXPECT_TRUE(g.IntactFrom(0));
}

TEST(StrWideToUtf8, ReadsUnalignedText) {
  // UTF-16LE "hi" after one byte, as found after an odd-sized header in a buffer.
  alignas(2) const unsigned char raw[] = {0, 'h', 0, 'i', 0, 0, 0};
  char out[8];
  // raw is aligned to 2, so raw + 1 is surely an odd address. The result 3 is two characters plus
  // the NUL.
  EXPECT_EQ(Q_WideToUtf8(reinterpret_cast<const char16_t*>(raw + 1), out, sizeof(out)), 3);
  EXPECT_STREQ(out, "hi");
}

struct HexCase {
  int size;
  const char* expected;
};

TEST(StrBytesToHex, WritesPairsCutToFit) {
  const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
  // One byte is kept for the NUL, and a pair may be split: size 6 leaves five digits, "01abf".
  const HexCase cases[] = {{32, "01abff"}, {7, "01abff"}, {6, "01abf"}, {4, "01a"}, {2, "0"}, {1, ""}};
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.size);
    Guarded g("zz");
    Q_BytesToHex(bytes, 3, g.buf, c.size);
    EXPECT_STREQ(g.buf, c.expected);
    // The preset "zz" and its NUL fill three bytes, so for sizes 1 and 2 the untouched part starts
    // only at byte 3.
    EXPECT_TRUE(g.IntactFrom(std::max(c.size, 3)));
  }
  Guarded g("zz");
  // With no input bytes the old "zz" must still be replaced by an empty string.
  Q_BytesToHex(bytes, 0, g.buf, 8);
  EXPECT_STREQ(g.buf, "");
}

TEST(StrDuplicate, CopiesWithTheModuleAllocator) {
  const char* src = "materials\\brick.qmt";
  char* copy = Q_DuplicateString(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, src);
  EXPECT_STREQ(copy, src);
  // The copy comes from g_pMemAlloc and belongs to the caller, so it has to go back to the same
  // allocator.
  g_pMemAlloc->Free(copy);
  char* empty = Q_DuplicateString("");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  g_pMemAlloc->Free(empty);
  EXPECT_EQ(Q_DuplicateString(nullptr), nullptr);
}

}  // namespace
