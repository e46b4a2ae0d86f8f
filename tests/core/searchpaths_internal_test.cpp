// Internal search-path rules: the "//ID/" prefix, the write path and the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/searchpathiterator.h"
#include "rung0/dbg.h"
#include "stdio/filesystem_stdio.h"

namespace {

class SearchPathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fs.StartUp();
    m_fs.SetWarningOutput(&CaptureWarning);
    s_warnings.clear();
  }
  void TearDown() override {
    m_fs.SetWarningOutput(nullptr);
    m_fs.Terminate();
  }
  static void CaptureWarning(const char* text) { s_warnings += text; }
  static std::string s_warnings;
  CFileSystem_Stdio& m_fs = TheFileSystem();
};
std::string SearchPathRules::s_warnings;

TEST_F(SearchPathRules, PathIdPrefixWinsOverTheArgument) {
  struct Case {
    const char* name;
    const char* pathId;
    const char* restName;
    const char* resultId;  // null: no path ID
    bool warns;
  } cases[] = {
      {"//GAME/materials/a.qmt", nullptr, "materials/a.qmt", "GAME", false},
      {"//MOD\\a.txt", "GAME", "a.txt", "MOD", true},
      {"//*/cfg/a.cfg", nullptr, "cfg/a.cfg", nullptr, false},
      {"//ONLY", nullptr, "", "ONLY", false},
      {"/single/slash", "GAME", "/single/slash", "GAME", false},
      {"plain", nullptr, "plain", nullptr, false},
  };
  for (const Case& c : cases) {
    s_warnings.clear();
    const char* name = c.name;
    const char* pathId = c.pathId;
    char scratch[MAX_PATH];
    m_fs.SplitPathIdPrefix(&name, &pathId, scratch);
    EXPECT_STREQ(name, c.restName) << c.name;
    if (c.resultId)
      EXPECT_STREQ(pathId, c.resultId) << c.name;
    else
      EXPECT_EQ(pathId, nullptr) << c.name;
    EXPECT_EQ(!s_warnings.empty(), c.warns) << c.name;
  }
  s_warnings.clear();
  const char* name = "//MOD/x";
  const char* pathId = "GAME";
  char scratch[MAX_PATH];
  m_fs.SplitPathIdPrefix(&name, &pathId, scratch);
  EXPECT_EQ(s_warnings, "FS: Specified two path IDs (//MOD/x, GAME).\n");
}

TEST_F(SearchPathRules, WritePathPrefersWriteAliasesThenDefaultThenFirstDirectory) {
  EXPECT_STREQ(m_fs.ResolveWritePath("a.txt", nullptr), ".\\");
  m_fs.InsertSearchPath("/tmp/qfs_any/", "OTHER", PATH_ADD_TO_TAIL);
  EXPECT_STREQ(m_fs.ResolveWritePath("a.txt", nullptr), "\\tmp\\qfs_any\\");
  m_fs.InsertSearchPath("/tmp/qfs_default", "DEFAULT_WRITE_PATH", PATH_ADD_TO_TAIL);
  EXPECT_STREQ(m_fs.ResolveWritePath("a.txt", "MISSING"), "\\tmp\\qfs_default\\");
  EXPECT_EQ(s_warnings, "Requested non-existent write path MISSING!\n");
  m_fs.InsertSearchPath("/tmp/qfs_game", "GAME", PATH_ADD_TO_TAIL);
  EXPECT_STREQ(m_fs.ResolveWritePath("a.txt", "GAME"), "\\tmp\\qfs_game\\");
  m_fs.InsertSearchPath("/tmp/qfs_game_write", "game_write", PATH_ADD_TO_TAIL);
  EXPECT_STREQ(m_fs.ResolveWritePath("a.txt", "game"), "\\tmp\\qfs_game_write\\");
  m_fs.InsertSearchPath("/tmp/qfs_mod", "MOD", PATH_ADD_TO_TAIL);
  EXPECT_STREQ(m_fs.ResolveWritePath("a.txt", "mod"), "\\tmp\\qfs_mod\\");
}

TEST_F(SearchPathRules, IteratorForAFileNameAppliesThePrefixAndFixesTheName) {
  m_fs.InsertSearchPath("/tmp/qfs_a", "GAME", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath("/tmp/qfs_b", "MOD", PATH_ADD_TO_TAIL);
  const char* name = "//*/CFG//A.cfg";
  CSearchPathIterator it(&m_fs, &name, "GAME", FILTER_NONE);
  EXPECT_STREQ(name, "CFG//A.cfg");
  EXPECT_STREQ(it.FixedName(), "cfg\\a.cfg");
  int visited = 0;
  while (it.Next()) ++visited;
  EXPECT_EQ(visited, 2);  // "*" means every search path
}

TEST_F(SearchPathRules, IteratorForAnAbsoluteNameYieldsOnePlaceholder) {
  m_fs.InsertSearchPath("/tmp/qfs_a", "GAME", PATH_ADD_TO_TAIL);
  const char* name = "/abs/file.txt";
  CSearchPathIterator it(&m_fs, &name, "GAME", FILTER_NONE);
  const CSearchPathEntry* entry = it.Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->m_storeId, -1);
  EXPECT_EQ(entry->Pack(), nullptr);
  EXPECT_STREQ(entry->m_pathText, "GAME");
  EXPECT_EQ(it.Next(), nullptr);
}

// Enough directories that store IDs share their low bits (the iterator's quick
// test) and overflow its inline record; some directories listed under a second
// path ID share their store ID with the first listing.
TEST_F(SearchPathRules, EachStoreIsWalkedOnceHoweverLongTheList) {
  constexpr int kDirectories = 140;
  for (int i = 0; i < kDirectories; ++i)
    m_fs.InsertSearchPath(("/tmp/qfs_many/d" + std::to_string(i)).c_str(), "GAME", PATH_ADD_TO_TAIL);
  const int again[] = {0, 1, 64, 65, 100, 139};
  for (int i : again) m_fs.InsertSearchPath(("/tmp/qfs_many/d" + std::to_string(i)).c_str(), "MOD", PATH_ADD_TO_TAIL);

  struct Case {
    const char* pathId;
    int expected;  // entries the walk returns
  } cases[] = {{nullptr, kDirectories}, {"GAME", kDirectories}, {"MOD", 6}};
  for (const Case& c : cases) {
    CSearchPathIterator it(&m_fs, c.pathId, FILTER_NONE);
    std::vector<std::string> seen;
    while (const CSearchPathEntry* entry = it.Next()) seen.emplace_back(entry->m_pathText);
    ASSERT_EQ(static_cast<int>(seen.size()), c.expected) << (c.pathId ? c.pathId : "(none)");
    for (int i = 0; i < c.expected; ++i) {
      const int dir = c.expected == kDirectories ? i : again[i];
      EXPECT_EQ(seen[static_cast<size_t>(i)], "\\tmp\\qfs_many\\d" + std::to_string(dir) + "\\");
    }
  }
  // A walk for another path ID passes over every entry.
  CSearchPathIterator none(&m_fs, "NONE", FILTER_NONE);
  EXPECT_EQ(none.Next(), nullptr);
  EXPECT_EQ(none.Next(), nullptr);
}

// A run is what the next calls of Next() would return, up to the first entry the
// caller refuses (left for Next()) or the limit; the store and path-ID rules hold.
TEST_F(SearchPathRules, CollectedRunsStopWhereTheCallerRefusesOrAtTheLimit) {
  for (int i = 0; i < 6; ++i) {
    m_fs.InsertSearchPath(("/tmp/qfs_run/d" + std::to_string(i)).c_str(), "GAME", PATH_ADD_TO_TAIL);
    if (i == 1) m_fs.InsertSearchPath("/tmp/qfs_run/other", "MOD", PATH_ADD_TO_TAIL);
  }
  m_fs.InsertSearchPath("/tmp/qfs_run/d2", "MOD", PATH_ADD_TO_TAIL);  // d2's store under another ID
  const auto text = [](int i) { return "\\tmp\\qfs_run\\d" + std::to_string(i) + "\\"; };
  std::vector<std::string> asked;
  const auto refuseD3 = [&](const CSearchPathEntry& entry) {
    asked.emplace_back(entry.m_pathText);
    return asked.back() != text(3);
  };
  const char* name = "materials\\a.qmt";
  CSearchPathIterator it(&m_fs, CSearchPathIterator::RelativeName{name}, "GAME", FILTER_NONE);
  EXPECT_STREQ(it.FixedName(), "materials\\a.qmt");
  const CSearchPathEntry* run[8];
  ASSERT_NE(it.Next(), nullptr);
  ASSERT_EQ(it.CollectRun(run, 8, refuseD3), 2u);
  EXPECT_EQ(std::string(run[0]->m_pathText), text(1));
  EXPECT_EQ(std::string(run[1]->m_pathText), text(2));
  EXPECT_EQ(asked, (std::vector<std::string>{text(1), text(2), text(3)}));
  const CSearchPathEntry* refused = it.Next();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(std::string(refused->m_pathText), text(3));
  asked.clear();
  ASSERT_EQ(it.CollectRun(run, 1, refuseD3), 1u);  // the limit: d5 is not asked
  EXPECT_EQ(std::string(run[0]->m_pathText), text(4));
  EXPECT_EQ(asked, std::vector<std::string>{text(4)});
  const CSearchPathEntry* last = it.Next();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::string(last->m_pathText), text(5));
  EXPECT_EQ(it.CollectRun(run, 8, refuseD3), 0u);
  EXPECT_EQ(it.Next(), nullptr);

  // Every path ID: d2 once, though listed twice.
  CSearchPathIterator all(&m_fs, CSearchPathIterator::RelativeName{name}, nullptr, FILTER_NONE);
  ASSERT_NE(all.Next(), nullptr);
  EXPECT_EQ(all.CollectRun(run, 8, [](const CSearchPathEntry&) { return true; }), 6u);
  EXPECT_EQ(all.Next(), nullptr);

  // An empty list: the placeholder, whose "" text makes the name relative to the
  // current directory.
  m_fs.ClearSearchPaths();
  CSearchPathIterator none(&m_fs, CSearchPathIterator::RelativeName{name}, "GAME", FILTER_NONE);
  const CSearchPathEntry* placeholder = none.Next();
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->m_storeId, -1);
  EXPECT_STREQ(placeholder->m_pathText, "");
  EXPECT_EQ(none.Next(), nullptr);
}

// The published copy links each entry to the next one of its path ID; walks for
// one ID follow the links. Whatever the interleaving (and a store listed under
// two IDs), a walk returns what the plain rule over every entry would.
TEST_F(SearchPathRules, WalksForOnePathIdFollowTheLinksToTheSameEntriesAsThePlainRule) {
  // Path IDs of the entries in order, and the directory each lists (d1 under two IDs).
  const char* const ids[] = {"ONE", "GAME", "GAME", "MOD", "GAME", "ONE", "MOD", "MOD", "GAME", "TWO", "ONE"};
  const int dirs[] = {0, 1, 2, 3, 4, 5, 6, 1, 8, 9, 10};
  for (size_t i = 0; i < std::size(ids); ++i)
    m_fs.InsertSearchPath(("/tmp/qfs_link/d" + std::to_string(dirs[i])).c_str(), ids[i], PATH_ADD_TO_TAIL);

  {
    const CSearchPathSnapshotRef shared = m_fs.SharedSearchPaths();
    const std::vector<CSearchPathEntry>& entries = *shared;
    ASSERT_EQ(entries.size(), std::size(ids));
    const uint32_t steps[] = {5, 1, 2, 3, 4, 5, 1, 4, 3, 2, 1};  // to the next entry of the same ID, or the end
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].SamePathIdStep(), steps[i]) << i;
    // A copy of an entry is not linked: its list is another one.
    const CSearchPathEntry copy(entries[0]);
    EXPECT_EQ(copy.SamePathIdStep(), 0u);
    EXPECT_EQ(m_fs.SnapshotSearchPaths()[0].SamePathIdStep(), 0u);
  }

  const char* const walks[] = {"ONE", "GAME", "MOD", "TWO", "NONE", nullptr};
  for (const char* pathId : walks) {
    const PathSymbol_t wanted = CBaseFileSystem::InternPathId(pathId);
    std::vector<std::string> expected;
    std::vector<int> seenStores;
    {
      const CSearchPathSnapshotRef shared = m_fs.SharedSearchPaths();
      for (const CSearchPathEntry& entry : *shared) {
        if (SkipsEntryForPathId(entry, wanted)) continue;
        if (std::find(seenStores.begin(), seenStores.end(), entry.m_storeId) != seenStores.end()) continue;
        seenStores.push_back(entry.m_storeId);
        expected.emplace_back(entry.m_pathText);
      }
    }
    const std::string label = pathId ? pathId : "(none)";
    // By Next() alone.
    CSearchPathIterator walk(&m_fs, pathId, FILTER_NONE);
    std::vector<std::string> seen;
    while (const CSearchPathEntry* entry = walk.Next()) seen.emplace_back(entry->m_pathText);
    EXPECT_EQ(seen, expected) << label;
    // By runs of two between calls of Next().
    const char* name = "a.txt";
    CSearchPathIterator runs(&m_fs, CSearchPathIterator::RelativeName{name}, pathId, FILTER_NONE);
    seen.clear();
    while (const CSearchPathEntry* entry = runs.Next()) {
      seen.emplace_back(entry->m_pathText);
      const CSearchPathEntry* run[2];
      const size_t count = runs.CollectRun(run, 2, [](const CSearchPathEntry&) { return true; });
      for (size_t i = 0; i < count; ++i) seen.emplace_back(run[i]->m_pathText);
    }
    EXPECT_EQ(seen, expected) << label;
  }
}

// Walks on other threads while entries of other path IDs come and go around and
// between the walk's own: each published copy is linked for itself, so every
// walk returns exactly its ID's entries, in order.
using SearchPathRulesThreaded = SearchPathRules;
TEST_F(SearchPathRulesThreaded, WalksForOneIdSeeExactlyItsEntriesWhileOthersComeAndGo) {
  m_fs.InsertSearchPath("/tmp/qfs_thr/g0", "GAME", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath("/tmp/qfs_thr/ma", "MOD", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath("/tmp/qfs_thr/g1", "GAME", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath("/tmp/qfs_thr/mb", "MOD", PATH_ADD_TO_TAIL);
  m_fs.InsertSearchPath("/tmp/qfs_thr/g2", "GAME", PATH_ADD_TO_TAIL);
  const std::vector<std::string> game = {"\\tmp\\qfs_thr\\g0\\", "\\tmp\\qfs_thr\\g1\\", "\\tmp\\qfs_thr\\g2\\"};
  std::atomic<bool> done{false};
  std::atomic<int> walks{0}, wrong{0};
  const auto reader = [&] {
    while (!done.load(std::memory_order_relaxed)) {
      std::vector<std::string> seen;
      CSearchPathIterator walk(&m_fs, "GAME", FILTER_NONE);
      while (const CSearchPathEntry* entry = walk.Next()) seen.emplace_back(entry->m_pathText);
      const char* name = "a.txt";
      CSearchPathIterator runs(&m_fs, CSearchPathIterator::RelativeName{name}, "GAME", FILTER_NONE);
      std::vector<std::string> ran;
      while (const CSearchPathEntry* entry = runs.Next()) {
        ran.emplace_back(entry->m_pathText);
        const CSearchPathEntry* run[4];
        const size_t count = runs.CollectRun(run, 4, [](const CSearchPathEntry&) { return true; });
        for (size_t i = 0; i < count; ++i) ran.emplace_back(run[i]->m_pathText);
      }
      if (seen != game || ran != game) wrong.fetch_add(1);
      walks.fetch_add(1);
    }
  };
  std::thread a(reader), b(reader);
  for (int i = 0; i < 300; ++i) {
    const std::string other = "/tmp/qfs_thr/o" + std::to_string(i % 7);
    m_fs.InsertSearchPath(other.c_str(), i % 3 ? "ONE" : "TWO", i % 2 ? PATH_ADD_TO_HEAD : PATH_ADD_TO_TAIL);
    if (i % 5 == 0) {  // a MOD entry between two GAME ones moves to the end
      m_fs.DropSearchPath("/tmp/qfs_thr/mb", "MOD");
      m_fs.InsertSearchPath("/tmp/qfs_thr/mb", "MOD", PATH_ADD_TO_TAIL);
    }
    // (Dropping a whole ID would let the last entry take a dropped one's place.)
    if (i % 3 == 2) m_fs.DropSearchPath(("/tmp/qfs_thr/o" + std::to_string((i * 5) % 7)).c_str(), "ONE");
    if (i % 4 == 3) m_fs.DropSearchPath(("/tmp/qfs_thr/o" + std::to_string((i * 3) % 7)).c_str(), "TWO");
  }
  while (walks.load() < 20) std::this_thread::yield();
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0) << walks.load();
}

TEST_F(SearchPathRules, SnapshotsAreUnaffectedByLaterChanges) {
  m_fs.InsertSearchPath("/tmp/qfs_a", "GAME", PATH_ADD_TO_TAIL);
  CSearchPathIterator it(&m_fs, "GAME", FILTER_NONE);
  m_fs.ClearSearchPaths();
  const CSearchPathEntry* entry = it.Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->m_pathText, "\\tmp\\qfs_a\\");
}

TEST_F(SearchPathRules, WarningsRespectTheThreshold) {
  m_fs.PrintFsWarning(3, "hidden\n");
  EXPECT_EQ(s_warnings, "");
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  m_fs.PrintFsWarning(3, "shown %d\n", 3);
  EXPECT_EQ(s_warnings, "shown 3\n");
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTUNCLOSED);
}

}  // namespace

namespace {

TEST_F(SearchPathRules, FixUpPathLowersAbsoluteNamesOnlyPastTheBasePath) {
  char out[MAX_PATH];
  m_fs.FixUpPath("Rel/Dir//File.TXT", out, sizeof(out));
  EXPECT_STREQ(out, "rel\\dir\\file.txt");
  m_fs.FixUpPath("/Abs/Dir/File.TXT", out, sizeof(out));
  EXPECT_STREQ(out, "\\Abs\\Dir\\File.TXT");  // no base path: case kept
  m_fs.InsertSearchPath("/Abs", "BASE_PATH", PATH_ADD_TO_TAIL);
  m_fs.FixUpPath("/Abs/Dir/File.TXT", out, sizeof(out));
  EXPECT_STREQ(out, "\\Abs\\dir\\file.txt");  // "\abs\" keeps its case, the rest is lowered
  m_fs.DropSearchPathsById("BASE_PATH");
  m_fs.FixUpPath("/Abs/Dir/File.TXT", out, sizeof(out));
  EXPECT_STREQ(out, "\\Abs\\Dir\\File.TXT");
}

}  // namespace
