// Name fixing (copy cut to the buffer, '\\' separators, doubled separators
// collapsed, relative names lowered, absolute ones past the base path only),
// checked against the plain composition of the path utilities it stands for.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rung1/strtools.h"
#include "stdio/filesystem_stdio.h"

namespace {

class FixUpPathTest : public ::testing::Test {
 protected:
  void SetUp() override { m_fs.StartUp(); }
  void TearDown() override {
    m_fs.DropSearchPathsById("BASE_PATH");
    m_fs.Terminate();
  }

  // The step by step form: copy, separators, collapse, then the case rule.
  std::string Plain(const char* name, int size) {
    std::vector<char> out(static_cast<size_t>(size) + 1, '\x7f');
    char* dest = out.data();
    Q_CopyString(dest, name, size);
    Q_NormalizeSeparators(dest, '\\');
    Q_CollapseDoubleSeparators(dest);
    if (!Q_IsRootedPath(dest)) {
      Q_ToLower(dest);
    } else {
      char basePath[MAX_PATH];
      const int length = m_fs.BuildSearchPathString("BASE_PATH", true, basePath, sizeof(basePath));
      if (length != 0 && basePath[0] && length + 1 < static_cast<int>(strlen(dest))) Q_ToLower(dest + length - 1);
    }
    return dest;
  }
  // FixUpPath into a buffer of exactly size bytes (guarded after its end).
  std::string Fixed(const char* name, int size) {
    std::vector<char> out(static_cast<size_t>(size) + 1, '\x7f');
    EXPECT_TRUE(m_fs.FixUpPath(name, out.data(), size));
    EXPECT_EQ(out[static_cast<size_t>(size)], '\x7f') << "wrote past the buffer for " << name;
    return out.data();
  }
  void ExpectAsPlain(const std::string& name) {
    for (const int size : {1, 2, 3, 7, 8, 9, 16, 17, 25, MAX_PATH}) {
      ASSERT_EQ(Fixed(name.c_str(), size), Plain(name.c_str(), size)) << '"' << name << "\" cut to " << size;
    }
  }

  CFileSystem_Stdio& m_fs = TheFileSystem();
};

const char* const kNames[] = {
    "",
    "a",
    "File.TXT",
    "Rel/Dir//File.TXT",
    "materials/set3/D0_F12.QMT",
    "abcdefg/Hijklmn\\Opqrstu//",
    "1234567//890",           // a pair across the first word boundary
    "12345678//90",           // a pair starting a word
    "123456789012345\\/X",    // a pair straddling the last word boundary
    "a///b\\\\\\c////d",      // runs of three and four
    "//GAME/materials/a.qmt", // a leading pair stays
    "\\\\Server\\Share\\Dir\\\\File",
    "/Abs/Dir/File.TXT",
    "C:Dir/File.TXT",
    "c:\\Program Files//Game\\BIN\\",
    "x:",
    "/",
    "//",
    "///",
    "a//",
    "\xC1\xDA\xC3\x84/\xE1Z\xFF@[`{/", // bytes whose low seven bits are capitals
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
};

TEST_F(FixUpPathTest, MatchesThePlainStepsOnATableOfNames) {
  for (const char* name : kNames) ExpectAsPlain(name);
  EXPECT_EQ(Fixed(nullptr, 8), "");
  EXPECT_EQ(Fixed("Rel/Dir//File.TXT", MAX_PATH), "rel\\dir\\file.txt");
  EXPECT_EQ(Fixed("1234567//890", MAX_PATH), "1234567\\890");
  EXPECT_EQ(Fixed("/Abs/Dir/File.TXT", MAX_PATH), "\\Abs\\Dir\\File.TXT");
  EXPECT_EQ(Fixed("Materials/Brick.QMT", 10), "materials");  // cut, then fixed
}

TEST_F(FixUpPathTest, MatchesThePlainStepsOnRandomNames) {
  // Separators, letters, drive marks and high bytes in every position, every
  // length from 0 to 40, at every cut.
  const char alphabet[] = {'a', 'Z', 'M', '/', '\\', ':', '.', '\xC1', '\xDA', '_'};
  std::mt19937 rng(20261225);
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    const size_t length = static_cast<size_t>(round) % 41;
    for (size_t i = 0; i < length; ++i) name += alphabet[pick(rng)];
    for (int size = 1; size <= 42; ++size) {
      ASSERT_EQ(Fixed(name.c_str(), size), Plain(name.c_str(), size)) << '"' << name << "\" cut to " << size;
    }
  }
}

TEST_F(FixUpPathTest, AbsoluteNamesFollowTheBasePathRule) {
  m_fs.InsertSearchPath("/Abs/Base", "BASE_PATH", PATH_ADD_TO_TAIL);
  for (const char* name : kNames) ExpectAsPlain(name);
  EXPECT_EQ(Fixed("/Abs/Base/Dir/File.TXT", MAX_PATH), "\\Abs\\Base\\dir\\file.txt");
}

TEST_F(FixUpPathTest, FixesInPlace) {
  for (const char* name : kNames) {
    std::vector<char> buffer(strlen(name) + 1);
    memcpy(buffer.data(), name, buffer.size());
    m_fs.FixUpPath(buffer.data(), buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(std::string(buffer.data()), Plain(name, static_cast<int>(buffer.size()))) << name;
  }
}

TEST_F(FixUpPathTest, ANonPositiveSizeWritesNothing) {
  char out[4] = {'x', 'y', 'z', '\0'};
  EXPECT_TRUE(m_fs.FixUpPath("Name", out, 0));
  EXPECT_TRUE(m_fs.FixUpPath("Name", out, -1));
  EXPECT_STREQ(out, "xyz");
}

}  // namespace
