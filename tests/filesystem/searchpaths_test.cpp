// Search paths through the public interface: adding at head and tail, removing,
// request-only path IDs, the search-path string and the printed dump.
#include <string>

#include "module_host.h"

namespace {

// Builds search path lists from four directories under the test's root and compares the resulting
// string with the expected order. Most tests insert paths, change the list, then read it back
// through Paths, which also checks the reported length on each call. Expected texts come from Dir,
// so both sides use the stored spelling of a directory. Where the string can't show an entry's
// path ID or an empty entry, the printed dump is captured instead.
class SearchPathTest : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    for (const char* d : {"Game", "mod", "base", "extra"}) MakeDir(d);
  }
  std::string Dir(const char* d) const { return InternalDir(Path(d)); }
  // The returned length counts the terminator, so an empty list gives 1. The check holds only
  // while the whole string fits in the 4096 bytes, because the length is that of the uncut text. A
  // null pathId lists the paths of all IDs that are not request-only.
  std::string Paths(const char* pathId, bool includeZips = true) {
    char buffer[4096];
    int length = m_fs->BuildSearchPathString(pathId, includeZips, buffer, sizeof(buffer));
    EXPECT_EQ(length, static_cast<int>(std::string(buffer).size()) + 1);
    return buffer;
  }
};

TEST_F(SearchPathTest, HeadAndTailInsertionOrder) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("Game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // The tail inserts give base, Game; the head insert then puts mod before both.
  m_fs->InsertSearchPath(Path("mod").c_str(), "GAME", PATH_ADD_TO_HEAD);
  EXPECT_EQ(Paths("GAME"), Dir("mod") + ";" + Dir("base") + ";" + Dir("Game"));
  // Directory texts are stored lower-cased with '\\' separators and a trailing '\\'.
  EXPECT_NE(Paths("GAME").find("\\game\\"), std::string::npos);
}

TEST_F(SearchPathTest, ReAddingAtTailChangesNothingAndAtHeadMovesToFront) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("mod").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // Were the entry moved or duplicated by this call, the string would be mod;base or
  // base;mod;base.
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(Paths("GAME"), Dir("base") + ";" + Dir("mod"));
  m_fs->InsertSearchPath(Path("mod").c_str(), "GAME", PATH_ADD_TO_HEAD);
  EXPECT_EQ(Paths("GAME"), Dir("mod") + ";" + Dir("base"));
  m_fs->InsertSearchPath(Path("mod").c_str(), "GAME", PATH_ADD_TO_HEAD);  // already first
  EXPECT_EQ(Paths("GAME"), Dir("mod") + ";" + Dir("base"));
}

TEST_F(SearchPathTest, OneDirectoryUnderTwoPathIdsIsVisitedOnceWithoutPathId) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("base").c_str(), "MOD", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("mod").c_str(), "MOD", PATH_ADD_TO_TAIL);
  // Three entries are stored, but base appears once, at the place of its first entry.
  EXPECT_EQ(Paths(nullptr), Dir("base") + ";" + Dir("mod"));
  EXPECT_EQ(Paths("MOD"), Dir("base") + ";" + Dir("mod"));
  EXPECT_EQ(Paths("game"), Dir("base"));  // path IDs compare without case
}

TEST_F(SearchPathTest, RequestOnlyPathIdsAreSkippedWithoutPathId) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("mod").c_str(), "MOD", PATH_ADD_TO_TAIL);
  m_fs->SetPathIdRequestOnly("MOD", true);
  EXPECT_EQ(Paths(nullptr), Dir("base"));
  // Naming the ID outright still reaches its paths; the mark affects only lookups without one.
  EXPECT_EQ(Paths("MOD"), Dir("mod"));
  m_fs->SetPathIdRequestOnly("MOD", false);
  EXPECT_EQ(Paths(nullptr), Dir("base") + ";" + Dir("mod"));
  // A path ID may be marked before any search path uses it.
  m_fs->SetPathIdRequestOnly("LATER", true);
  m_fs->InsertSearchPath(Path("extra").c_str(), "LATER", PATH_ADD_TO_TAIL);
  // The extra directory stays out although it was inserted after its ID was marked, so the mark
  // belongs to the ID and not to the entries present at the time.
  EXPECT_EQ(Paths(nullptr), Dir("base") + ";" + Dir("mod"));
}

TEST_F(SearchPathTest, DropSearchPathMatchesCaseAndSeparatorsButNotRelativeSpellings) {
  m_fs->InsertSearchPath(Path("Game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("mod").c_str(), "GAME", PATH_ADD_TO_TAIL);
  std::string upper = Path("GAME");
  // The whole absolute path is upper-cased, root included. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(m_fs->DropSearchPath("Game", "GAME"));  // relative: never matches
  // The directory matches but is stored under GAME, so the ID has to match too and the entry
  // survives for the next call.
  EXPECT_FALSE(m_fs->DropSearchPath(upper.c_str(), "MOD"));
  EXPECT_TRUE(m_fs->DropSearchPath(upper.c_str(), "GAME"));
  EXPECT_EQ(Paths("GAME"), Dir("mod"));
  // A null path ID finds the entry under GAME, and the trailing slash makes no difference to the
  // match.
  EXPECT_TRUE(m_fs->DropSearchPath((Path("mod") + "/").c_str(), nullptr));
  EXPECT_EQ(Paths(nullptr), "");
}

// An empty path is added with the text "", but the key DropSearchPath builds for
// it is "\\": such an entry is not removed by its own spelling.
TEST_F(SearchPathTest, DropSearchPathOfAnEmptyPathLooksForTheRootKey) {
  m_fs->InsertSearchPath("", "GAME", PATH_ADD_TO_TAIL);
  EXPECT_FALSE(m_fs->DropSearchPath("", "GAME"));
  EXPECT_FALSE(m_fs->DropSearchPath(nullptr, "GAME"));
  CaptureMessages();
  m_fs->DumpSearchPaths();
  // The dump still shows the entry, which proves that both calls above removed nothing.
  EXPECT_NE(Captured().find("\"\" \"GAME\" \n"), std::string::npos) << Captured();
}

TEST_F(SearchPathTest, DropSearchPathsByIdRemovesEveryEntryOfThatId) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("mod").c_str(), "MOD", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("extra").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // The two GAME entries are not adjacent, with mod between them, and the ID is given in another
  // case.
  m_fs->DropSearchPathsById("game");
  EXPECT_EQ(Paths(nullptr), Dir("mod"));
}

TEST_F(SearchPathTest, ClearAndTerminateRemoveEverything) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->ClearSearchPaths();
  EXPECT_EQ(Paths(nullptr), "");
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  // The list can still be queried after Terminate and is then empty.
  m_fs->Terminate();
  EXPECT_EQ(Paths(nullptr), "");
}

TEST_F(SearchPathTest, SearchPathStringIsCutToTheBufferButReportsItsFullLength) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("mod").c_str(), "GAME", PATH_ADD_TO_TAIL);
  const std::string full = Dir("base") + ";" + Dir("mod");
  char small[8];
  EXPECT_EQ(m_fs->BuildSearchPathString("GAME", true, small, sizeof(small)), static_cast<int>(full.size()) + 1);
  // Eight bytes hold seven characters and the terminator, so the cut text is still a valid string.
  EXPECT_EQ(std::string(small), full.substr(0, 7));
  // A null buffer of size 0 only measures, which lets a caller size its buffer first.
  EXPECT_EQ(m_fs->BuildSearchPathString("GAME", true, nullptr, 0), static_cast<int>(full.size()) + 1);
  // An ID without paths yields just the terminator, and the buffer is overwritten with an empty
  // string.
  EXPECT_EQ(m_fs->BuildSearchPathString("NONE", true, small, sizeof(small)), 1);
  EXPECT_EQ(std::string(small), "");
}

TEST_F(SearchPathTest, RelativeDirectoriesAreMadeAbsoluteAgainstTheCurrentDirectory) {
  // This must come before the insert, since the relative path is resolved against the working
  // directory. The stored text has base/.. folded away, leaving only the mod directory.
  ASSERT_EQ(chdir(m_root.c_str()), 0);
  m_fs->InsertSearchPath("base/../mod", "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(Paths("GAME"), Dir("mod"));
}

TEST_F(SearchPathTest, DumpPrintsEveryEntryWithItsPathId) {
  m_fs->InsertSearchPath(Path("base").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("mod").c_str(), "MOD", PATH_ADD_TO_TAIL);
  CaptureMessages();
  m_fs->DumpSearchPaths();
  EXPECT_EQ(Captured(), "---------------\nPaths:\n\"" + Dir("base") + "\" \"GAME\" \n\"" + Dir("mod") + "\" \"MOD\" \n");
}

}  // namespace
