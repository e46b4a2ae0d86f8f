/*
 * Checks the wildcard matcher on pairs of pattern and name, then runs directory searches over real
 * files. A search opens with its first match already filled in, continues with next calls until
 * one returns false, and is ended by closing its handle. FindAll wraps that sequence and returns a
 * map, while the tests of failure and handle reuse make the calls themselves. The directory's
 * entries mix upper and lower case, so searching by CoreForm paths also shows that directories and
 * names are found without regard to case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "backend/backend.h"
#include "backend_test_util.h"
#include "platform/posixfind.h"

using namespace backend_test;

namespace {

// Both strings go straight to the matcher without touching the disk, so a row can also hold an
// empty name or bytes above 0x7F.
struct WildcardCase {
  const char* pattern;
  const char* name;
  bool matches;
};

// The Windows rules, including the DOS forms near dots.
const WildcardCase kWildcardCases[] = {
    {"*", "brick.qmt", true},
    {"*", ".", true},
    {"*", "..", true},
    {"*", "noext", true},
    {"*.*", "brick.qmt", true},
    {"*.*", "noext", true},  // "*.*" also matches names without a dot
    {"*.*", ".", true},
    {"*.*", "..", true},
    {"*.*", "a.b.c", true},
    {"*.qmt", "brick.qmt", true},
    {"*.qmt", "BRICK.QMT", true},  // letters compare without case
    {"*.QMT", "brick.qmt", true},
    {"*.qmt", "brick.qmtx", false},
    {"*.qmt", "brickqmt", false},
    {"*.qmt", "a.b.qmt", true},
    {"*.qmt", ".qmt", true},
    {"*.", "noext", true},  // "*." matches only names without a dot
    {"*.", "brick.qmt", false},
    {"brick.qmt", "Brick.QMT", true},
    {"brick.qmt", "brick.qmt2", false},
    {"brick", "brick.qmt", false},
    {"b?ick.qmt", "brick.qmt", true},
    {"b?ick.qmt", "bick.qmt", false},  // '?' inside a name takes one character
    {"a??", "a", true},                // at the end it may take none
    {"a??", "ab", true},
    {"a??", "abc", true},
    {"a??", "abcd", false},
    {"???.txt", "a.txt", true},  // before a dot too
    {"???.txt", "abcd.txt", false},
    {"?", "a", true},
    {"?", "ab", false},
    {"?", ".", false},  // a '?' takes no dot
    {"a*z", "abcz", true},
    {"a*z", "abcza", false},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "axxbyy", false},
    {"*a*", "xAy", true},
    {"map_*.bsp", "map_town.bsp", true},
    {"map_*.bsp", "Map_Town.BSP", true},
    {"map_*.bsp", "map_town.bsp.bak", false},
    {"\xE9*", "\xC9t\xE9", false},  // bytes above 0x7F compare exactly
    {"\xE9*", "\xE9t\xE9", true},
    {"*.txt", "", false},
};

TEST(Wildcard, WindowsRulesTable) {
  // EXPECT rather than ASSERT, so one run reports every failing row along with its pattern and
  // name.
  for (const WildcardCase& c : kWildcardCases) {
    EXPECT_EQ(PlatformWildcardMatch(c.pattern, c.name), c.matches) << "pattern '" << c.pattern << "' name '"
                                                                    << c.name << "'";
  }
}

class Find : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WriteFile(Path("Materials/Brick.QMT"), "b");
    WriteFile(Path("Materials/stone.qmt"), "s");
    WriteFile(Path("Materials/readme"), "r");
    // mkdir creates a single level, so this must follow the writes above, which bring Materials
    // into being.
    mkdir(Path("Materials/Sub").c_str(), 0777);
    // A relative target is resolved from the link's own directory, so this leads to Materials/Sub.
    symlink("Sub", Path("Materials/LinkToSub").c_str());
  }

  // Every match of a pattern, name -> attribute word.
  std::map<std::string, uint32_t> FindAll(const std::string& pattern) {
    std::map<std::string, uint32_t> found;
    FsFindData_t data;
    intptr_t h = BackendFindFirstFile(pattern.c_str(), &data);
    // A search without matches hands out no handle, so there is nothing to close and the map stays
    // empty.
    if (h == FS_INVALID_FIND_HANDLE) return found;
    do {
      // The insertion fails for a name already present, so an entry reported twice is caught here
      // and not silently merged.
      EXPECT_TRUE(found.emplace(data.cFileName, data.dwFileAttributes).second) << data.cFileName;
    } while (BackendFindNextFile(h, &data));
    EXPECT_TRUE(BackendFindClose(h));
    return found;
  }
};

TEST_F(Find, ListsMatchesWithDirectoryBitAndDots) {
  const auto all = FindAll(CoreForm(m_dir) + "\\materials\\*");
  const std::map<std::string, uint32_t> expected = {
      {".", FS_FILE_ATTRIBUTE_DIRECTORY},         {"..", FS_FILE_ATTRIBUTE_DIRECTORY},
      {"Brick.QMT", PLATFORM_FILE_ATTRIBUTE_NORMAL}, {"stone.qmt", PLATFORM_FILE_ATTRIBUTE_NORMAL},
      {"readme", PLATFORM_FILE_ATTRIBUTE_NORMAL},    {"Sub", FS_FILE_ATTRIBUTE_DIRECTORY},
      {"LinkToSub", FS_FILE_ATTRIBUTE_DIRECTORY},
  };
  // Comparing maps ignores the order in which the directory yields its entries, but checks the
  // whole attribute word. LinkToSub must carry the directory bit, so the link is judged by what it
  // points to.
  EXPECT_EQ(all, expected);
}

TEST_F(Find, WildcardSelectsCaseInsensitively) {
  const auto qmt = FindAll(CoreForm(m_dir) + "\\materials\\*.qmt");
  // readme has no extension and is left out, as are the directories and the dot entries.
  ASSERT_EQ(qmt.size(), 2u);
  EXPECT_TRUE(qmt.count("Brick.QMT"));
  EXPECT_TRUE(qmt.count("stone.qmt"));
  const auto exact = FindAll(CoreForm(m_dir) + "\\materials\\brick.qmt");
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_TRUE(exact.count("Brick.QMT"));  // the name on disk is reported
}

TEST_F(Find, NoMatchLeavesNoFindOpen) {
  FsFindData_t data;
  // Four ways to fail, all with the same invalid handle: no matching name, no such directory,
  // nothing after the last separator, and a null pattern.
  EXPECT_EQ(BackendFindFirstFile((CoreForm(m_dir) + "\\materials\\*.bsp").c_str(), &data), FS_INVALID_FIND_HANDLE);
  EXPECT_EQ(BackendFindFirstFile((CoreForm(m_dir) + "\\nodir\\*").c_str(), &data), FS_INVALID_FIND_HANDLE);
  EXPECT_EQ(BackendFindFirstFile((CoreForm(m_dir) + "\\materials\\").c_str(), &data), FS_INVALID_FIND_HANDLE);
  EXPECT_EQ(BackendFindFirstFile(nullptr, &data), FS_INVALID_FIND_HANDLE);
}

TEST_F(Find, InvalidHandlesAreRefused) {
  FsFindData_t data;
  EXPECT_FALSE(BackendFindNextFile(FS_INVALID_FIND_HANDLE, &data));
  // No search has been opened in this test, so this number belongs to none; it must be refused and
  // not used as an index or a pointer.
  EXPECT_FALSE(BackendFindNextFile(123456, &data));
  EXPECT_FALSE(BackendFindClose(123456));
  EXPECT_FALSE(BackendFindClose(-1));
  const intptr_t h = BackendFindFirstFile((m_dir + "/Materials/*").c_str(), &data);
  ASSERT_NE(h, FS_INVALID_FIND_HANDLE);
  EXPECT_TRUE(BackendFindClose(h));
  EXPECT_FALSE(BackendFindClose(h));  // closed once only
  // A closed handle stays refused for next calls too, as long as no new search has taken it over.
  EXPECT_FALSE(BackendFindNextFile(h, &data));
}

TEST_F(Find, HandlesAreReusedAfterClose) {
  FsFindData_t data;
  const std::string pattern = m_dir + "/Materials/*";
  const intptr_t a = BackendFindFirstFile(pattern.c_str(), &data);
  const intptr_t b = BackendFindFirstFile(pattern.c_str(), &data);
  ASSERT_NE(a, FS_INVALID_FIND_HANDLE);
  ASSERT_NE(b, FS_INVALID_FIND_HANDLE);
  // Two searches of the same pattern can be open at once, each with its own handle.
  EXPECT_NE(a, b);
  EXPECT_TRUE(BackendFindClose(a));
  const intptr_t c = BackendFindFirstFile(pattern.c_str(), &data);
  // The freed handle is given out again while b is still open. An old copy of a would now reach
  // the new search, so a handle must be dropped once it is closed.
  EXPECT_EQ(c, a);
  EXPECT_TRUE(BackendFindClose(b));
  EXPECT_TRUE(BackendFindClose(c));
}

TEST_F(Find, SeesEntriesCreatedAfterTheDirectoryWasIndexed) {
  // This search finds nothing, but makes the backend look at the directory before the file exists.
  // The second search must notice the new file without being told to refresh.
  EXPECT_EQ(FindAll(m_dir + "/Materials/*.cfg").size(), 0u);
  WriteFile(Path("Materials/New.cfg"), "n");
  const auto found = FindAll(CoreForm(m_dir) + "\\materials\\*.cfg");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("New.cfg"));
}

}  // namespace
