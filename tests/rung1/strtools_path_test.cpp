/*
 * Checks path functions on C strings: predicates, rewrites in place, splitting, extension edits,
 * joining, resolving dot segments and building absolute paths. Tables of inputs and expected texts
 * drive the tests, and a literal is copied into a local buffer before a function rewrites it.
 * Sizes count the terminating NUL. A text that does not fit is cut, whereas a missing byte for a
 * separator ends the process, which the death tests recognise by its message. Q_MakeAbsolutePath
 * depends on the current directory, so a fixture changes that and puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "regex_literal.h"
#include "rung1/strtools.h"

namespace {

std::string Show(const char* s) { return s ? std::string("'") + s + "'" : std::string("(none)"); }

// ---- Simple predicates and in-place rewrites, as (input, expected) tables ----

struct InPlaceCase {
  const char* input;
  const char* expected;
};

template <typename Fn>
void ExpectInPlace(const InPlaceCase* begin, const InPlaceCase* end, Fn fn) {
  for (const InPlaceCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(Show(c->input));
    // Inputs must fit into 64 bytes with their terminator, since strcpy does not check. The copy
    // is needed because literals cannot be written to.
    char buf[64];
    strcpy(buf, c->input);
    fn(buf);
    EXPECT_STREQ(buf, c->expected);
  }
}

// A path is rooted when its first byte is a separator or its second is a colon. The byte before
// the colon need not be a letter, so "1:rel" and "::" count, whereas ":" and "ab:" do not.
TEST(PathRooted, DriveFormsAndLeadingSeparators) {
  struct Case {
    const char* path;
    bool rooted;
  };
  const Case cases[] = {
      {"C:\\x", true}, {"x:", true},  {"1:rel", true}, {"::", true},   {"\\a", true},
      {"/a", true},    {"/", true},   {"\\\\srv", true}, {"a/b", false}, {"", false},
      {"a", false},    {":", false},  {"ab:", false},  {".\\x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q_IsRootedPath(c.path), c.rooted) << Show(c.path);
  }
  EXPECT_FALSE(Q_IsRootedPath(nullptr));
}

TEST(PathSeparators, NormalizeToEitherCharacter) {
  // Separators are replaced one for one, so double ones stay double and the length does not
  // change.
  char a[] = "a/b\\c//d\\";
  Q_NormalizeSeparators(a, '\\');
  EXPECT_STREQ(a, "a\\b\\c\\\\d\\");
  Q_NormalizeSeparators(a, '/');
  EXPECT_STREQ(a, "a/b/c//d/");
}

// A pair beginning at byte 0 is left alone, so that "\\server" keeps its prefix; of three leading
// backslashes only one goes.
TEST(PathSeparators, CollapseKeepsLeadingPair) {
  const InPlaceCase cases[] = {
      {"a//b", "a/b"},
      {"a\\/b", "a/b"},  // the first of the pair goes
      {"a//b\\\\c", "a/b\\c"},
      {"a///b", "a//b"},  // a run of three leaves two
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\\\x", "\\\\x"},
      {"//", "//"},
      {"a//", "a/"},
      {"", ""},
      {"abc", "abc"},
  };
  ExpectInPlace(std::begin(cases), std::end(cases), Q_CollapseDoubleSeparators);
}

TEST(PathSeparators, RemoveTrailingSeparatorRemovesOne) {
  const InPlaceCase cases[] = {{"a/", "a"}, {"a\\\\", "a\\"}, {"a", "a"}, {"/", ""}, {"", ""}};
  ExpectInPlace(std::begin(cases), std::end(cases), Q_RemoveTrailingSeparator);
}

// A one-byte text comes back unchanged, while a longer one without a separator becomes empty: "a"
// stays, "ab" turns into "".
TEST(PathSeparators, CutLastComponent) {
  const InPlaceCase cases[] = {
      {"a/b/c.txt", "a/b"}, {"a/b/", "a/b"}, {"a\\b", "a"}, {"a", "a"},
      {"ab", ""},           {"/a", ""},      {"/", "/"},    {"", ""},
  };
  ExpectInPlace(std::begin(cases), std::end(cases), Q_CutLastComponent);
}

// ---- Q_AppendSlash ----

TEST(PathAppendSlash, AppendsWhenRoomIncludingNul) {
  struct Case {
    const char* input;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {"", 1, ""},  {"", 0, ""}, {"abc", 5, "abc\\"}, {"abc/", 4, "abc/"}, {"abc\\", 5, "abc\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.input) + " size " + std::to_string(c.size));
    char buf[16];
    memset(buf, '#', sizeof(buf));
    strcpy(buf, c.input);
    Q_AppendSlash(buf, c.size);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(buf[strlen(c.expected) + 1], '#');  // nothing written past the terminator
  }
}

TEST(PathAppendSlashDeathTest, FullBufferIsFatal) {
  char buf[8] = "abc";
  EXPECT_DEATH(Q_AppendSlash(buf, 4), RegexLiteral("Q_AppendSlash: ran out of space on abc."));
  EXPECT_DEATH(Q_AppendSlash(buf, 3), RegexLiteral("Q_AppendSlash: ran out of space on abc."));
}

// ---- Components ----

TEST(PathComponents, LastComponentIgnoresLastByte) {
  struct Case {
    const char* path;
    int offset;
  };
  const Case cases[] = {
      {"a/b/c", 4}, {"a/b/", 2}, {"abc/", 0}, {"", 0}, {"/", 0}, {"\\x", 1}, {"a\\b/c", 4}, {"//", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q_LastComponent(c.path), c.path + c.offset) << Show(c.path);
  }
  char writable[] = "dir/file";
  char* last = Q_LastComponent(writable);
  EXPECT_EQ(last, writable + 4);
}

// The directory runs up to and includes the last separator that is not the final byte. True means
// that at least one byte was copied: size 2 copies "a", while size 1 has room for the terminator
// alone and gives false.
TEST(PathComponents, CopyDirectoryPart) {
  struct Case {
    const char* path;
    int size;
    const char* expected;
    bool result;
  };
  const Case cases[] = {
      {"a/b/c.txt", 260, "a/b/", true},
      {"a/b/", 260, "a/", true},
      {"a\\b\\c", 260, "a\\b\\", true},
      {"abc", 260, "", false},
      {"abc/", 260, "", false},  // the last byte is not looked at
      {"/x", 260, "/", true},
      {"", 260, "", false},
      {"a/b/c.txt", 4, "a/b", true},  // cut to size - 1
      {"a/b/c", 2, "a", true},
      {"a/b", 1, "", false},  // nothing copied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.path) + " size " + std::to_string(c.size));
    char buf[260];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(Q_CopyDirectoryPart(c.path, buf, c.size), c.result);
    EXPECT_STREQ(buf, c.expected);
  }
  char untouched[4] = "###";
  EXPECT_FALSE(Q_CopyDirectoryPart("a/b", untouched, 0));
  EXPECT_STREQ(untouched, "###");
}

// The name starts after the last separator and ends before its last dot, so "b.c.d" gives "b.c",
// and a name whose only dot is in front gives an empty text.
TEST(PathComponents, BareName) {
  struct Case {
    const char* path;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {"dir.d/file", 64, "file"},
      {"/x/.hidden", 64, ""},
      {".hidden", 64, ""},
      {"a/b.c.d", 64, "b.c"},
      {"a\\b", 64, "b"},
      {"a/", 64, ""},
      {"name", 64, "name"},
      {"", 64, ""},
      {"file.txt", 3, "fi"},
      {"file.txt", 5, "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.path) + " size " + std::to_string(c.size));
    char buf[64] = "junk";
    Q_BareName(c.path, buf, c.size);
    EXPECT_STREQ(buf, c.expected);
  }
  char buf[8] = "junk";
  Q_BareName(nullptr, buf, sizeof(buf));
  EXPECT_STREQ(buf, "");
}

// ---- Extensions ----

TEST(PathExtension, FindExtension) {
  struct Case {
    const char* path;
    const char* expected;  // null: none
  };
  const Case cases[] = {
      {"file.tar.gz", "gz"}, {"a.", nullptr},  {"a./b", nullptr}, {"a.\\b", nullptr},
      {"dir.x/file", "x/file"}, {"", nullptr}, {"a", nullptr},    {".", nullptr},
      {".cfg", "cfg"},       {"a.b.", "b."},   {"..", "."},       {"noext", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.path));
    const char* ext = Q_FindExtension(c.path);
    if (!c.expected) {
      EXPECT_EQ(ext, nullptr);
    } else {
      ASSERT_NE(ext, nullptr);
      EXPECT_STREQ(ext, c.expected);
      EXPECT_GE(ext, c.path);
    }
  }
}

TEST(PathExtension, CopyExtension) {
  struct Case {
    const char* path;
    int size;
    const char* expected;
  };
  const Case cases[] = {{"x.qmt", 10, "qmt"}, {"x.qmt", 4, "qmt"}, {"x.qmt", 3, "qm"}, {"x", 10, ""}, {"a./b", 10, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.path) + " size " + std::to_string(c.size));
    char buf[16] = "junk";
    Q_CopyExtension(c.path, buf, c.size);
    EXPECT_STREQ(buf, c.expected);
  }
}

// A separator anywhere after the dot protects it, so "a.b/c" stays whole, though Q_FindExtension
// accepts such a dot. A dot at byte 0 is kept too, yet "dir/.cfg" shrinks to "dir/" because its
// dot stands at byte 4.
TEST(PathExtension, RemoveExtension) {
  struct Case {
    const char* src;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {"a.b/c", 64, "a.b/c"},        {"file.tar.gz", 64, "file.tar"}, {".cfg", 64, ".cfg"},
      {"a.", 64, "a"},               {"dir/.cfg", 64, "dir/"},        {"dir\\f.x", 64, "dir\\f"},
      {"noext", 64, "noext"},        {"", 64, ""},                    {"file.txt", 3, "fi"},
      {"noext", 3, "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.src) + " size " + std::to_string(c.size));
    char out[64] = "junk";
    Q_RemoveExtension(c.src, out, c.size);
    EXPECT_STREQ(out, c.expected);
    // Source and destination may be the same buffer, and the result must match that of separate
    // ones, including the cut.
    char same[64];
    strcpy(same, c.src);
    Q_RemoveExtension(same, same, c.size);  // in place
    EXPECT_STREQ(same, c.expected);
  }
}

struct ExtensionEditCase {
  const char* path;
  const char* extension;
  int size;
  const char* expected;
};

// "file.dll" has 8 bytes: size 9 holds it with its NUL, and size 7 keeps 6, "file.d". A dot in a
// directory part does not count as an extension, but the one in "a/.b" does, as it is not at byte
// 0.
TEST(PathExtension, AddExtensionIfMissing) {
  const ExtensionEditCase cases[] = {
      {"file", ".dll", 64, "file.dll"},   {"file.so", ".dll", 64, "file.so"},
      {"dir.d/file", ".x", 64, "dir.d/file.x"}, {".cfg", ".x", 64, ".cfg.x"},  // a dot at 0 does not count
      {"", ".dll", 64, ".dll"},           {"a/", ".x", 64, "a/.x"},
      {"a/.b", ".x", 64, "a/.b"},         {"file", ".dll", 7, "file.d"},  // cut
      {"file", ".dll", 9, "file.dll"},
  };
  for (const ExtensionEditCase& c : cases) {
    SCOPED_TRACE(Show(c.path) + " + " + c.extension + " size " + std::to_string(c.size));
    char buf[64];
    strcpy(buf, c.path);
    Q_AddExtensionIfMissing(buf, c.extension, c.size);
    EXPECT_STREQ(buf, c.expected);
  }
}

// Behaves like a removal followed by Q_AddExtensionIfMissing, so only the last extension goes, and
// a dot in the directory part does not stop the new one from being added.
TEST(PathExtension, ReplaceExtension) {
  const ExtensionEditCase cases[] = {
      {"file.txt", ".dat", 64, "file.dat"}, {"dir.d/file", ".x", 64, "dir.d/file.x"},
      {"file", ".x", 64, "file.x"},
      {"a.tar.gz", ".zip", 64, "a.tar"},  // the remaining ".tar" counts as an extension
      {"file.txt", ".dat", 7, "file.d"},
  };
  for (const ExtensionEditCase& c : cases) {
    SCOPED_TRACE(Show(c.path) + " -> " + c.extension + " size " + std::to_string(c.size));
    char buf[64];
    strcpy(buf, c.path);
    Q_ReplaceExtension(buf, c.extension, c.size);
    EXPECT_STREQ(buf, c.expected);
  }
}

// ---- Q_JoinPath ----

TEST(PathJoin, JoinsWithBackslashes) {
  struct Case {
    const char* directory;
    const char* file;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {"a/b", "c/d.txt", 64, "a\\b\\c\\d.txt"},
      {"a\\", "x", 64, "a\\x"},
      {"a/", "x", 64, "a\\x"},
      {"", "x/y", 64, "x\\y"},
      {"ab", "cdef", 6, "ab\\cd"},  // the file is cut
      {"ab", "", 4, "ab\\"},
      {"ab/", "x", 4, "ab\\"},  // no room left for the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.directory) + " + " + Show(c.file) + " size " + std::to_string(c.size));
    char buf[64];
    Q_JoinPath(c.directory, c.file, buf, c.size);
    EXPECT_STREQ(buf, c.expected);
  }
}

TEST(PathJoinDeathTest, NoRoomForSeparatorIsFatal) {
  char buf[8];
  EXPECT_DEATH(Q_JoinPath("abc", "x", buf, 4), RegexLiteral("Q_AppendSlash: ran out of space on abc."));
  // A directory cut to fit leaves no room for the separator.
  EXPECT_DEATH(Q_JoinPath("abcdef", "x", buf, 4), RegexLiteral("Q_AppendSlash: ran out of space on abc."));
}

// ---- Q_ResolveDotSegments ----

struct DotCase {
  const char* input;
  char separator;
  // True reduces double separators, including a leading pair, which Q_CollapseDoubleSeparators
  // would keep.
  bool collapse;
  const char* expected;
  // False when a ".." finds no component with a separator in front of it to remove; the text is
  // rewritten even then.
  bool result;
};

TEST(PathDotSegments, ResolvesAsDocumented) {
  // A ".." goes together with the component before it and the separator in front of that:
  // "C:\a\..\b" loses "\a\..". The first "a" of "a/../b" has no such separator, so the result is
  // "\b" with false. "a/b/../../c" and "/a/b/../../c" both end as "/c", and only the returned
  // value tells them apart.
  const DotCase cases[] = {
      {"C:\\a\\.\\b\\..\\c", '\\', true, "C:\\a\\c", true},
      {"C:\\a\\..\\b", '\\', true, "C:\\b", true},
      {"C:\\a\\..", '\\', true, "C:", true},
      {"C:\\..", '\\', true, "", false},
      {"\\a\\..\\b", '\\', true, "\\b", true},
      {"a/../b", '\\', true, "\\b", false},  // climbs above the first component
      {"../x", '\\', true, "\\x", false},
      {"..", '/', true, "", false},
      {"/..", '/', true, "", false},
      {"a/..", '/', true, "", false},
      {"a/b/../../c", '/', true, "/c", false},
      {"/a/b/../../c", '/', true, "/c", true},
      {"a/b/..", '/', true, "a", true},
      {"a/./../b", '/', true, "/b", false},
      {"a/.", '\\', true, "a", true},
      {"a/b/.", '/', true, "a/b", true},
      {"./a", '/', true, "a", true},
      {"./", '/', true, "", true},
      {"a\\./b", '/', true, "a/b", true},
      {"\\\\server\\share", '\\', true, "\\server\\share", true},
      {"\\\\server\\share", '\\', false, "\\\\server\\share", true},
      {"x/..y/z", '/', true, "x/..y/z", true},
      {"a/...", '/', true, "a/...", true},
      {".hidden/a", '\\', true, ".hidden\\a", true},
      {"a//b", '\\', false, "a\\\\b", true},
      {"a//b", '\\', true, "a\\b", true},
      {"a/b//../c", '/', true, "a/c", true},
      {"a/b//../c", '/', false, "a/c", true},
      {"mixed\\sep/x", '/', false, "mixed/sep/x", true},
      {"", '\\', true, "", true},
  };
  for (const DotCase& c : cases) {
    SCOPED_TRACE(Show(c.input) + " sep " + c.separator + (c.collapse ? " collapse" : " keep"));
    char buf[64];
    strcpy(buf, c.input);
    EXPECT_EQ(Q_ResolveDotSegments(buf, c.separator, c.collapse), c.result);
    EXPECT_STREQ(buf, c.expected);
  }
}

// ---- Q_MakeAbsolutePath ----

struct AbsoluteCase {
  const char* path;
  const char* start;
  int size;
  const char* expected;
};

TEST(PathMakeAbsolute, AbsoluteInputsAndStartingDirectories) {
  // A rooted path ignores the start directory, and a leading double separator shrinks to one. With
  // size 10, "C:\b\" takes 5 bytes and the NUL 1, leaving 4 for "abcd".
  const AbsoluteCase cases[] = {
      {"x\\y.txt", "C:\\base", 260, "C:\\base\\x\\y.txt"},
      {"x", "C:\\base\\", 260, "C:\\base\\x"},
      {"D:/a/../b", nullptr, 260, "D:\\b"},
      {"D:/a/../b", "C:\\ignored", 260, "D:\\b"},
      {"/abs/./p", "C:\\ignored", 260, "\\abs\\p"},
      {"//srv/share", nullptr, 260, "\\srv\\share"},
      {"../y", "/base/sub", 260, "\\base\\y"},
      {"abcdef", "C:\\b", 10, "C:\\b\\abcd"},  // cut
      {"/a/b/c", nullptr, 5, "\\a\\b"},
  };
  for (const AbsoluteCase& c : cases) {
    SCOPED_TRACE(Show(c.path) + " from " + Show(c.start) + " size " + std::to_string(c.size));
    // One byte more than the largest size in the table, so that buf[c.size] exists and shows a
    // write past the end.
    char buf[261];
    memset(buf, '#', sizeof(buf));
    Q_MakeAbsolutePath(buf, c.size, c.path, c.start);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(buf[c.size], '#');
  }
}

// Runs in a fresh temporary directory and restores the previous one.
class PathMakeAbsoluteCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(m_previous, sizeof(m_previous)), nullptr);
    const std::string dir = test_files::MakeTempDir("rung1_cwd");
    ASSERT_FALSE(dir.empty());
    m_dir.assign(dir.begin(), dir.end());
    m_dir.push_back('\0');
    ASSERT_EQ(chdir(m_dir.data()), 0);
    char cwd[PATH_MAX];
    // Asks for the directory again, since the system may report another spelling than the one
    // given to chdir, for instance when that passes through a symbolic link.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    m_cwd = cwd;
    for (char& ch : m_cwd) {
      if (ch == '/') ch = '\\';
    }
  }
  void TearDown() override {
    // The working directory belongs to the whole process, so later tests depend on going back. It
    // also has to come before rmdir, which would otherwise remove the directory the process is
    // still in.
    EXPECT_EQ(chdir(m_previous), 0);
    rmdir(m_dir.data());
  }

  char m_previous[PATH_MAX];
  std::vector<char> m_dir;
  std::string m_cwd;  // the temporary directory with '\\' separators
};

TEST_F(PathMakeAbsoluteCwd, RelativeNamesJoinTheCurrentDirectory) {
  struct Case {
    const char* path;
    const char* start;
    std::string expected;
  };
  // A relative or empty start is itself resolved against the current directory, and "rel" need not
  // exist there. An empty path leaves the joining separator at the end.
  const Case cases[] = {
      {"x/../y", nullptr, m_cwd + "\\y"},
      {"y", "rel/dir", m_cwd + "\\rel\\dir\\y"},
      {"y", "rel/..", m_cwd + "\\y"},
      {"./a//b", "", m_cwd + "\\a\\b"},
      {"", nullptr, m_cwd + "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.path) + " from " + Show(c.start));
    char buf[PATH_MAX];
    Q_MakeAbsolutePath(buf, sizeof(buf), c.path, c.start);
    EXPECT_EQ(std::string(buf), c.expected);
  }
}

TEST(PathMakeAbsoluteDeathTest, FatalCases) {
  char buf[260];
  // The joined text is "C:\..\.."; its first ".." would already remove the drive, so resolving
  // fails and ends the process.
  EXPECT_DEATH(Q_MakeAbsolutePath(buf, sizeof(buf), "..\\..", "C:\\"),
               RegexLiteral("Q_MakeAbsolutePath: tried to \"..\" past the root."));
  EXPECT_DEATH(Q_MakeAbsolutePath(buf, sizeof(buf), "/..", nullptr),
               RegexLiteral("Q_MakeAbsolutePath: tried to \"..\" past the root."));
  // The current directory never fits into 2 bytes ("/" and its NUL at best, and
  // the test does not run in "/").
  EXPECT_DEATH(Q_MakeAbsolutePath(buf, 2, "x", nullptr), RegexLiteral("Q_MakeAbsolutePath: _getcwd failed."));
  // "C:\abc" and its NUL fill the 7 bytes exactly, so the start directory fits whole and the
  // separator then has no room.
  EXPECT_DEATH(Q_MakeAbsolutePath(buf, 7, "x", "C:\\abc"),
               RegexLiteral("Q_AppendSlash: ran out of space on C:\\abc."));
}

TEST(PathMakeAbsolute, ZeroSizeWritesNothing) {
  char buf[4] = "###";
  Q_MakeAbsolutePath(buf, 0, "C:\\x", nullptr);
  EXPECT_STREQ(buf, "###");
}

}  // namespace
