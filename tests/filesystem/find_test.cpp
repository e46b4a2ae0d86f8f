// Finding files through the interface: wildcards over directories, the merged and
// duplicate-free walk over directories and packed stores, path IDs, rooted
// wildcards, and the life of find handles.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "module_host.h"
#include "qpkwriter.h"

namespace {

// Checks wildcard searches over loose directories, packed stores and zips, comparing names, order
// and the directory flag. Most tests lay out files, mount them, and collect a whole search into a
// list through one helper that also checks the handle's state at the start and at the end. A
// second helper drops the dot entries and sorts, for tests where order is not the point. Tests
// about handles, changing search paths and threads run the first, next and end calls themselves,
// because the timing of those calls is what they check.
struct Match {
  std::string name;
  bool directory;
  bool operator==(const Match& o) const { return name == o.name && directory == o.directory; }
};

// A stored zip with the given entries (no compression, CRCs left 0: the reader
// does not check them on mounting).
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  // Low byte first, as zip requires: 0x0102 is stored as 02 01.
  auto put16 = [](std::string& s, uint16_t v) { s.append({static_cast<char>(v), static_cast<char>(v >> 8)}); };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v));
    put16(s, static_cast<uint16_t>(v >> 16));
  };
  for (const auto& [name, data] : entries) {
    // Where this entry's local header begins, taken before anything is appended; the central
    // directory needs it later. For an entry named "cfg/zipped.cfg" with one byte of data, the
    // local part is 30 + 14 + 1 bytes, so the next offset is 45.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    for (uint16_t v : {20, 0, 0, 0, 0}) put16(out, v);
    put32(out, 0);
    // Compressed and uncompressed size are the same number because the data is stored as it is.
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, static_cast<uint32_t>(data.size()));
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, 0);
    out += name + data;
    // Central records are gathered in a separate string while the local parts grow, since they
    // must follow all of the file data.
    put32(central, 0x02014b50);
    for (uint16_t v : {20, 20, 0, 0, 0, 0}) put16(central, v);
    put32(central, 0);
    put32(central, static_cast<uint32_t>(data.size()));
    put32(central, static_cast<uint32_t>(data.size()));
    put16(central, static_cast<uint16_t>(name.size()));
    for (uint16_t v : {0, 0, 0, 0}) put16(central, v);
    put32(central, 0);
    // Points back at the local header, which is how a reader gets from the directory to the data.
    put32(central, offset);
    central += name;
  }
  // Has to be read before the central records are appended, or it would point at their end instead
  // of their start.
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  for (uint16_t v : {0, 0}) put16(out, v);
  // The entry count is written twice, for this disk and for the whole archive, which agree in a
  // single-part zip.
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

class FindTest : public ModuleHost {
 protected:
  // Every match of one find, in order; the handle is ended.
  std::vector<Match> FindAll(const std::string& wildcard, const char* pathId = nullptr) {
    std::vector<Match> all;
    // Starts as a junk value, so a failed search passes only if the call itself overwrites it with
    // the invalid handle.
    FsFindHandle_t handle = 12345;
    const char* name = pathId ? m_fs->FindFirstWithPathId(wildcard.c_str(), pathId, &handle)
                              : m_fs->FindFirst(wildcard.c_str(), &handle);
    if (!name) {
      EXPECT_EQ(handle, FS_INVALID_FIND_HANDLE);
      return all;
    }
    EXPECT_NE(handle, FS_INVALID_FIND_HANDLE);
    // The flag is read before moving on because it describes the current match, and the name is
    // copied into the list at the same point.
    for (; name; name = m_fs->FindNext(handle)) all.push_back({name, m_fs->FindMatchIsDirectory(handle)});
    EXPECT_EQ(m_fs->FindNext(handle), nullptr);  // stays at the end
    m_fs->FindEnd(handle);
    return all;
  }
  // Names only, without "." and "..", sorted.
  std::vector<std::string> Names(const std::string& wildcard, const char* pathId = nullptr) {
    std::vector<std::string> names;
    for (const Match& m : FindAll(wildcard, pathId))
      if (m.name != "." && m.name != "..") names.push_back(m.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  void AddStore(const std::string& base, const std::vector<std::string>& files, const char* pathId) {
    CQpkWriter writer;
    std::string error;
    // A failed assertion in this helper leaves only the helper, so the calling test would go on
    // without the store mounted.
    for (const std::string& f : files) ASSERT_TRUE(writer.AddData(f, "data of " + f, &error)) << error;
    QpkWriteResult result;
    ASSERT_TRUE(writer.Write(Path(base), QpkWriterOptions{}, &result, &error)) << error;
    m_fs->InsertSearchPath(result.directoryFile.c_str(), pathId, PATH_ADD_TO_TAIL);
  }
  void AddDir(const std::string& dir, const char* pathId = "GAME") {
    MakeDir(dir);
    m_fs->InsertSearchPath(Path(dir).c_str(), pathId, PATH_ADD_TO_TAIL);
  }
};

struct WildcardCase {
  const char* wildcard;
  std::vector<std::string> names;  // sorted; "." and ".." left out
};

TEST_F(FindTest, WildcardsFollowTheWindowsRules) {
  for (const char* f : {"a.txt", "B.TXT", "ab", "readme", "x.tar.gz", "sub/inner.txt", "Docs/Guide.TXT"})
    WriteFile("game/" + std::string(f), "x");
  AddDir("game");
  // Listed in byte order, capitals before small letters, to agree with the sort in Names.
  const std::vector<std::string> all = {"B.TXT", "Docs", "a.txt", "ab", "readme", "sub", "x.tar.gz"};
  const WildcardCase cases[] = {
      {"*", all},
      {"*.*", all},  // also the names without a dot
      {"*.txt", {"B.TXT", "a.txt"}},
      {"*.TXT", {"B.TXT", "a.txt"}},  // letters compare without case
      {"*.", {"Docs", "ab", "readme", "sub"}},  // names without a dot only
      {"a?", {"ab"}},
      {"?", {}},
      {"a??", {"ab"}},  // '?' also matches nothing at the end
      {"*.gz", {"x.tar.gz"}},
      {"x.*", {"x.tar.gz"}},
      {"readme", {"readme"}},
      {"README", {"readme"}},
      {"sub", {"sub"}},
      {"sub/*.txt", {"inner.txt"}},
      {"DOCS\\*.txt", {"Guide.TXT"}},
      {"missing/*", {}},
      {"nothing*", {}},
  };
  // Passing the wildcard along as the message identifies the failing row, as the loop goes on
  // after a mismatch.
  for (const WildcardCase& c : cases) EXPECT_EQ(Names(c.wildcard), c.names) << c.wildcard;

  bool sawSub = false, sawFile = false;
  for (const Match& m : FindAll("*")) {
    if (m.name == "sub" || m.name == "Docs" || m.name == "." || m.name == "..") {
      EXPECT_TRUE(m.directory) << m.name;
      sawSub = true;
    } else {
      EXPECT_FALSE(m.directory) << m.name;
      sawFile = true;
    }
  }
  EXPECT_TRUE(sawSub && sawFile);
}

TEST_F(FindTest, MergedFindReportsEachNameOnceFromItsFirstProvider) {
  WriteFile("first/CFG/A.CFG", "1");
  WriteFile("first/CFG/b.cfg", "1");
  WriteFile("second/cfg/a.cfg", "2");
  WriteFile("second/cfg/C.cfg", "2");
  WriteFile("second/cfg/B.CFG", "2");
  AddDir("first");
  AddDir("second");
  // Only d.cfg and sub are new here. The store's a.cfg and B.cfg are hidden by the first
  // directory, and its c.cfg by C.cfg in the second.
  AddStore("pak01", {"cfg/a.cfg", "cfg/c.cfg", "cfg/d.cfg", "cfg/sub/x.cfg", "cfg/B.cfg"}, "GAME");

  const std::vector<Match> all = FindAll("cfg/*");
  std::vector<std::string> names;
  for (const Match& m : all) names.push_back(m.name);
  // Every name once (letter case aside), "." and ".." included.
  std::set<std::string> folded;
  // Takes a copy of each name, so lower-casing it leaves the original spelling in the list for the
  // checks further down.
  for (std::string n : names) {
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    EXPECT_TRUE(folded.insert(n).second) << "reported twice: " << n;
  }
  EXPECT_EQ(folded, (std::set<std::string>{".", "..", "a.cfg", "b.cfg", "c.cfg", "d.cfg", "sub"}));
  // Spellings of the first provider: the first directory, then the second.
  auto position = [&](const std::string& n) {
    // An exact, case-sensitive search; a name that is absent gives the size of the list.
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  // Being below the list size proves that this very spelling was reported. It has to be checked
  // first, because an absent name would otherwise count as coming last in the order tests.
  EXPECT_LT(position("A.CFG"), static_cast<long>(names.size()));
  EXPECT_LT(position("b.cfg"), static_cast<long>(names.size()));
  EXPECT_LT(position("C.cfg"), static_cast<long>(names.size()));
  // Search-path order: the first directory's names, the second's, then the store's
  // files and last its subdirectory.
  EXPECT_LT(position("A.CFG"), position("C.cfg"));
  EXPECT_LT(position("b.cfg"), position("C.cfg"));
  EXPECT_LT(position("C.cfg"), position("d.cfg"));
  ASSERT_EQ(names.back(), "sub");
  EXPECT_TRUE(all.back().directory);
  EXPECT_FALSE(all[position("d.cfg")].directory);
}

TEST_F(FindTest, StoreReportsItsFilesThenItsSubdirectories) {
  // Added with y before x, yet expected as x then y, so the order does not follow insertion. The
  // entry "z" exists only as part of a deeper file's path.
  AddStore("pak01", {"docs/y.txt", "docs/x.txt", "docs/z/inner.txt", "other/w.txt"}, "GAME");
  // No dot entries are expected, since no loose directory takes part here and a store supplies
  // none.
  const std::vector<Match> expected = {{"x.txt", false}, {"y.txt", false}, {"z", true}};
  EXPECT_EQ(FindAll("docs\\*"), expected);
  EXPECT_EQ(FindAll("docs\\*.txt"), (std::vector<Match>{{"x.txt", false}, {"y.txt", false}}));
  EXPECT_EQ(FindAll("docs\\*", "GAME"), expected);
  EXPECT_TRUE(FindAll("docs\\*", "MOD").empty());
}

TEST_F(FindTest, ZipPacksContributeNothing) {
  WriteFile("game/zip0.zip", StoredZip({{"cfg/zipped.cfg", "z"}, {"cfg/both.cfg", "z"}}));
  WriteFile("game/cfg/both.cfg", "loose");
  AddDir("game");
  // Without this check the test would also pass if the zip had never been mounted.
  ASSERT_TRUE(m_fs->FileExists("cfg/zipped.cfg", "GAME"));  // the zip is mounted
  // The one match is the loose copy; the zip's file of the same name adds nothing, and its other
  // file stays unseen.
  EXPECT_EQ(Names("cfg/*"), (std::vector<std::string>{"both.cfg"}));
}

TEST_F(FindTest, PathIdsRestrictTheWalk) {
  WriteFile("game/maps/g.bsp", "g");
  WriteFile("mod/maps/m.bsp", "m");
  WriteFile("extra/maps/e.bsp", "e");
  AddDir("game", "GAME");
  AddDir("mod", "MOD");
  AddDir("extra", "EXTRA");
  m_fs->SetPathIdRequestOnly("EXTRA", true);
  // A search without a path ID skips a request-only ID, though naming that ID, as done below,
  // still reaches its files.
  EXPECT_EQ(Names("maps/*"), (std::vector<std::string>{"g.bsp", "m.bsp"}));  // request-only left out
  EXPECT_EQ(Names("maps/*", "MOD"), (std::vector<std::string>{"m.bsp"}));
  // Path IDs compare without regard to letter case.
  EXPECT_EQ(Names("maps/*", "mod"), (std::vector<std::string>{"m.bsp"}));
  EXPECT_EQ(Names("maps/*", "EXTRA"), (std::vector<std::string>{"e.bsp"}));
  EXPECT_EQ(Names("maps/*", "NONE"), std::vector<std::string>{});
  // "BSP" finds nothing at all.
  FsFindHandle_t handle = 7;
  EXPECT_EQ(m_fs->FindFirstWithPathId("maps/*", "BSP", &handle), nullptr);
  EXPECT_EQ(handle, FS_INVALID_FIND_HANDLE);
}

TEST_F(FindTest, OneDirectoryUnderTwoPathIdsIsWalkedOnce) {
  WriteFile("game/a.txt", "a");
  AddDir("game", "GAME");
  AddDir("game", "MOD");
  std::vector<Match> all = FindAll("*.txt");
  // The search without an ID covers both entries, so a second walk of the directory would show up
  // as a repeated match.
  EXPECT_EQ(all, (std::vector<Match>{{"a.txt", false}}));
}

TEST_F(FindTest, RootedWildcardSearchesOnlyItsDirectory) {
  WriteFile("elsewhere/one.txt", "1");
  WriteFile("elsewhere/Two.TXT", "2");
  WriteFile("game/three.txt", "3");
  AddDir("game");
  EXPECT_EQ(Names(Path("elsewhere") + "/*.txt"), (std::vector<std::string>{"Two.TXT", "one.txt"}));
  // The ID plays no part once the wildcard is rooted: even "BSP", which finds nothing for a
  // relative wildcard, gives the same two files.
  EXPECT_EQ(Names(Path("elsewhere") + "/*.txt", "BSP"), (std::vector<std::string>{"Two.TXT", "one.txt"}));
  EXPECT_EQ(Names(Path("elsewhere") + "/*.txt", "NONE"), (std::vector<std::string>{"Two.TXT", "one.txt"}));
  EXPECT_TRUE(Names(Path("missing") + "/*").empty());
}

TEST_F(FindTest, DotEntriesComeOnceEach) {
  MakeDir("game/x");
  MakeDir("mod/x");
  AddDir("game");
  AddDir("mod");
  int dots = 0, dotdots = 0;
  for (const Match& m : FindAll("x/*")) {
    // The comparison adds 1 or 0. Both directories have their own dot entries, so an unmerged walk
    // would count 2.
    dots += m.name == ".";
    dotdots += m.name == "..";
  }
  EXPECT_EQ(dots, 1);
  EXPECT_EQ(dotdots, 1);
}

TEST_F(FindTest, HandlesAreEndedOnceAndFailedFindsKeepNoRecord) {
  WriteFile("game/a.txt", "a");
  AddDir("game");
  // Numbers that no search handed out must be ignored, whether negative or far too large; the
  // searches that follow have to work normally.
  m_fs->FindEnd(-1);
  m_fs->FindEnd(100000);
  m_fs->FindEnd(70000);

  FsFindHandle_t first;
  ASSERT_NE(m_fs->FindFirst("*.txt", &first), nullptr);
  FsFindHandle_t second;
  ASSERT_NE(m_fs->FindFirst("*.txt", &second), nullptr);
  EXPECT_NE(first, second);
  m_fs->FindEnd(second);
  m_fs->FindEnd(second);  // ignored: the record is free
  FsFindHandle_t failed = 3;
  EXPECT_EQ(m_fs->FindFirst("*.none", &failed), nullptr);
  EXPECT_EQ(failed, FS_INVALID_FIND_HANDLE);
  // The failed find gave its record back: the next find takes the same one.
  FsFindHandle_t third;
  ASSERT_STREQ(m_fs->FindFirst("a.*", &third), "a.txt");
  // Traces the reuse: the second record is freed, taken by the failing search, given back, and
  // then taken again here. A leaked record would show up as a different number.
  EXPECT_EQ(third, second);
  // Ending one find leaves the other intact.
  EXPECT_EQ(m_fs->FindNext(first), nullptr);
  m_fs->FindEnd(first);
  m_fs->FindEnd(third);
  // A null wildcard fails like one without matches, and also sets the handle to invalid.
  EXPECT_EQ(m_fs->FindFirst(nullptr, &failed), nullptr);
  EXPECT_EQ(failed, FS_INVALID_FIND_HANDLE);
}

TEST_F(FindTest, SearchPathChangesDoNotDisturbAnOpenFind) {
  for (int i = 0; i < 3; ++i) WriteFile("game" + std::to_string(i) + "/f" + std::to_string(i) + ".txt", "x");
  for (int i = 0; i < 3; ++i) AddDir("game" + std::to_string(i));
  FsFindHandle_t handle;
  std::vector<std::string> names;
  for (const char* n = m_fs->FindFirst("*.txt", &handle); n; n = m_fs->FindNext(handle)) {
    names.push_back(n);
    // Already runs after the first match, so f1.txt and f2.txt must come from directories that are
    // no longer mounted.
    m_fs->ClearSearchPaths();  // the find walks the list as it was
  }
  m_fs->FindEnd(handle);
  EXPECT_EQ(names, (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt"}));
}

TEST_F(FindTest, FindsOnManyThreadsThreaded) {
  constexpr int kThreads = 4, kFiles = 20;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kFiles; ++i) WriteFile("game/d" + std::to_string(t) + "/f" + std::to_string(i) + ".txt", "x");
  AddDir("game");
  // Gives each thread's directory one extra file from the store, so that every search crosses from
  // a loose directory into a store.
  AddStore("pak01", {"d0/s.txt", "d1/s.txt", "d2/s.txt", "d3/s.txt"}, "GAME");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads run; the
    // rest is shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      const std::string wildcard = "d" + std::to_string(t) + "/*.txt";
      for (int round = 0; round < 200; ++round) {
        FsFindHandle_t handle;
        int count = 0;
        for (const char* n = m_fs->FindFirst(wildcard.c_str(), &handle); n; n = m_fs->FindNext(handle)) ++count;
        // A search without matches leaves no record to end, so the invalid handle is filtered out.
        if (handle != FS_INVALID_FIND_HANDLE) m_fs->FindEnd(handle);
        // Each search should see 20 loose files and the store's s.txt, 21 in all. Mismatches are
        // only counted here and judged once after the joins, over 4 x 200 = 800 searches.
        if (count != kFiles + 1) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
