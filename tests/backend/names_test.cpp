#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_test_util.h"
#include "platform/nameindex.h"
#include "platform/posixnames.h"

using namespace backend_test;

namespace {

// The index with notification (the normal case), without it (every lookup asks
// the OS), and with a watch limit that leaves most of the tree unwatched.
enum class IndexMode { Notify, NoNotify, WatchLimit };

std::string ModeName(const ::testing::TestParamInfo<IndexMode>& info) {
  switch (info.param) {
    case IndexMode::Notify: return "Notify";
    case IndexMode::NoNotify: return "NoNotify";
    case IndexMode::WatchLimit: return "WatchLimit";
  }
  return "?";
}

class Names : public TempDirTest, public ::testing::WithParamInterface<IndexMode> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    PlatformNameIndexOptions options;
    options.useNotification = GetParam() != IndexMode::NoNotify;
    options.maxWatches = GetParam() == IndexMode::WatchLimit ? 3 : -1;
    PlatformConfigureNameIndex(options);
    m_core = CoreForm(m_dir);
  }
  void TearDown() override {
    PlatformConfigureNameIndex(PlatformNameIndexOptions());
    TempDirTest::TearDown();
  }

  // The real path of a core-form name, or "" when it does not exist.
  std::string Real(const std::string& coreName) {
    char out[PLATFORM_MAX_REAL_PATH];
    return PlatformResolveRealPath(coreName.c_str(), out, sizeof(out)) ? std::string(out) : std::string();
  }
  std::string Core(const std::string& rel) const { return m_core + "\\" + CoreForm(rel); }
  std::string ReadThrough(const std::string& coreName) {
    const int fd = PlatformOpen(coreName.c_str(), O_RDONLY);
    if (fd < 0) return "<" + std::to_string(errno) + ">";
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  std::string m_core;
};

TEST_P(Names, LowerCasedNameFindsTheFileAsSpelledOnDisk) {
  WriteFile(Path("Materials/Brick.QMT"), "brick");
  EXPECT_EQ(Real(m_core + "\\materials\\brick.qmt"), Path("Materials/Brick.QMT"));
  EXPECT_EQ(Real(m_core + "/MATERIALS/BRICK.qmt"), Path("Materials/Brick.QMT"));
  EXPECT_EQ(ReadThrough(m_core + "\\materials\\brick.qmt"), "brick");
  EXPECT_EQ(Real(m_dir + "/Materials/Brick.QMT"), Path("Materials/Brick.QMT"));
}

TEST_P(Names, ExactSpellingWinsThenTheSmallestSpelling) {
  WriteFile(Path("cfg/A.cfg"), "upper");
  WriteFile(Path("cfg/a.cfg"), "lower");
  EXPECT_EQ(ReadThrough(m_dir + "/cfg/a.cfg"), "lower");
  EXPECT_EQ(ReadThrough(m_dir + "/cfg/A.cfg"), "upper");
  EXPECT_EQ(Real(m_dir + "/CFG/A.CFG"), Path("cfg/A.cfg"));  // 'A' < 'a'
}

TEST_P(Names, OnlyAsciiLettersFold) {
  WriteFile(Path("\xC9t\xE9.txt"), "x");
  EXPECT_EQ(Real(m_dir + "/\xC9T\xE9.TXT"), Path("\xC9t\xE9.txt"));
  EXPECT_EQ(Real(m_dir + "/\xE9t\xE9.txt"), "");
}

TEST_P(Names, CreatedRenamedAndRemovedFilesAreSeenAtOnce) {
  mkdir(Path("Maps").c_str(), 0777);
  const std::string name = Core("maps/town.bsp");
  EXPECT_EQ(Real(name), "");
  WriteFile(Path("Maps/Town.BSP"), "1");
  EXPECT_EQ(Real(name), Path("Maps/Town.BSP"));
  ASSERT_EQ(rename(Path("Maps/Town.BSP").c_str(), Path("Maps/City.bsp").c_str()), 0);
  EXPECT_EQ(Real(name), "");
  EXPECT_EQ(Real(Core("maps/city.bsp")), Path("Maps/City.bsp"));
  ASSERT_EQ(unlink(Path("Maps/City.bsp").c_str()), 0);
  EXPECT_EQ(Real(Core("maps/city.bsp")), "");
  EXPECT_EQ(ReadThrough(Core("maps/city.bsp")), "<" + std::to_string(ENOENT) + ">");
}

TEST_P(Names, ExactNamesStayFreshAcrossRemoveAndRecreate) {
  const std::string exact = Path("x.txt");
  WriteFile(exact, "one");
  EXPECT_EQ(ReadThrough(exact), "one");
  ASSERT_EQ(unlink(exact.c_str()), 0);
  EXPECT_EQ(ReadThrough(exact), "<" + std::to_string(ENOENT) + ">");
  WriteFile(Path("X.TXT"), "two");
  EXPECT_EQ(ReadThrough(exact), "two");  // now found through its other spelling
  WriteFile(exact, "three");
  EXPECT_EQ(ReadThrough(exact), "three");  // and the exact spelling wins again
}

TEST_P(Names, RenamedDirectoriesAreSeenAtOnce) {
  WriteFile(Path("A/B/f.txt"), "f");
  EXPECT_EQ(Real(Core("a/b/f.txt")), Path("A/B/f.txt"));
  ASSERT_EQ(rename(Path("A/B").c_str(), Path("A/C").c_str()), 0);
  EXPECT_EQ(Real(Core("a/b/f.txt")), "");
  EXPECT_EQ(Real(Core("a/c/f.txt")), Path("A/C/f.txt"));
  ASSERT_EQ(rename(Path("A").c_str(), Path("Z").c_str()), 0);
  EXPECT_EQ(Real(Core("a/c/f.txt")), "");
  EXPECT_EQ(Real(Core("z/c/f.txt")), Path("Z/C/f.txt"));
}

TEST_P(Names, ANewExactSpellingTakesOverAtOnce) {
  WriteFile(Path("Dir/File.txt"), "mixed");
  EXPECT_EQ(ReadThrough(Path("dir/file.txt")), "mixed");
  WriteFile(Path("dir/file.txt"), "exact");
  EXPECT_EQ(ReadThrough(Path("dir/file.txt")), "exact");
  EXPECT_EQ(Real(Path("dir/file.txt")), Path("dir/file.txt"));
}

TEST_P(Names, AFileReplacedByADirectoryIsLookedInto) {
  WriteFile(Path("Thing"), "file");
  EXPECT_EQ(Real(Core("thing/inner.txt")), "");
  ASSERT_EQ(unlink(Path("Thing").c_str()), 0);
  WriteFile(Path("THING/Inner.txt"), "in");
  EXPECT_EQ(Real(Core("thing/inner.txt")), Path("THING/Inner.txt"));
}

TEST_P(Names, ChangesByAnotherProcessAreSeenAtOnce) {
  mkdir(Path("Shared").c_str(), 0777);
  EXPECT_EQ(Real(Core("shared/made.txt")), "");
  const std::string target = Path("Shared/Made.TXT");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Real(Core("shared/made.txt")), target);
}

TEST_P(Names, StatChmodAndRemoveUseTheRealFile) {
  WriteFile(Path("Materials/Brick.QMT"), "12345");
  struct stat st;
  ASSERT_EQ(PlatformStat(Core("materials/brick.qmt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mode & 0x8000, 0x8000u);
  ASSERT_EQ(PlatformStat(Core("materials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0x4000, 0x4000u);

  ASSERT_EQ(PlatformChmod(Core("materials/brick.qmt").c_str(), 0x100), 0);
  ASSERT_EQ(stat(Path("Materials/Brick.QMT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(st.st_mode & 0400, 0400u);
  ASSERT_EQ(PlatformChmod(Core("materials/brick.qmt").c_str(), 0x180), 0);
  ASSERT_EQ(stat(Path("Materials/Brick.QMT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0x80, 0x80u);

  ASSERT_EQ(PlatformRemove(Core("materials/brick.qmt").c_str()), 0);
  EXPECT_FALSE(Exists(Path("Materials/Brick.QMT")));
  EXPECT_EQ(PlatformRemove(Core("materials/brick.qmt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(PlatformStat(Core("materials/brick.qmt").c_str(), &st), -1);
}

// PlatformExists answers as PlatformStat would, including right after changes.
TEST_P(Names, ExistsAnswersAsStatDoes) {
  WriteFile(Path("Materials/Brick.QMT"), "b");
  WriteFile(Path("plain.txt"), "p");
  ASSERT_EQ(symlink(Path("plain.txt").c_str(), Path("link.txt").c_str()), 0);
  ASSERT_EQ(symlink(Path("gone.txt").c_str(), Path("dangling.txt").c_str()), 0);
  const auto agree = [&](const std::string& name) {
    struct stat st;
    errno = 0;
    const int statResult = PlatformStat(name.c_str(), &st);
    const int statErrno = statResult == 0 ? 0 : errno;
    errno = 0;
    const int existsResult = PlatformExists(name.c_str());
    EXPECT_EQ(existsResult, statResult) << name;
    if (existsResult != 0) {
      EXPECT_EQ(errno, statErrno) << name;
    }
    return existsResult == 0;
  };
  const struct {
    std::string name;
    bool exists;
  } cases[] = {
      {Core("materials/brick.qmt"), true},       {Path("Materials/Brick.QMT"), true},
      {Core("materials"), true},                 {Core("materials/none.qmt"), false},
      {Core("nodir/brick.qmt"), false},          {Core("plain.txt/inner"), false},
      {Core("link.txt"), true},                  {Core("dangling.txt"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(agree(c.name), c.exists) << c.name;

  // Fresh: a file made or removed just before the call is seen.
  const std::string made = Core("materials/new.qmt");
  EXPECT_FALSE(agree(made));
  WriteFile(Path("Materials/New.qmt"), "n");
  EXPECT_TRUE(agree(made));
  ASSERT_EQ(unlink(Path("Materials/Brick.QMT").c_str()), 0);
  EXPECT_FALSE(agree(Core("materials/brick.qmt")));
  errno = 0;
  EXPECT_EQ(PlatformExists(nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_P(Names, CreatingCallsReuseAnExistingSpelling) {
  WriteFile(Path("Cfg/Config.CFG"), "old");
  FILE* f = PlatformFopen(Core("cfg/config.cfg").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  fclose(f);
  EXPECT_EQ(ReadFile(Path("Cfg/Config.CFG")), "new");
  EXPECT_FALSE(Exists(Path("Cfg/config.cfg")));

  // A new leaf keeps its given spelling, under the real directory.
  f = PlatformFopen(Core("cfg/fresh.txt").c_str(), "a");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_TRUE(Exists(Path("Cfg/fresh.txt")));
  const int fd = PlatformOpen(Core("cfg/other.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(Exists(Path("Cfg/other.txt")));
  EXPECT_EQ(PlatformOpen(Core("cfg/OTHER.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644), -1);
  EXPECT_EQ(errno, EEXIST);

  // Under a missing directory nothing is created.
  EXPECT_EQ(PlatformFopen(Core("nodir/x.txt").c_str(), "w"), nullptr);
}

TEST_P(Names, MkdirRmdirAndRename) {
  mkdir(Path("Data").c_str(), 0777);
  ASSERT_EQ(PlatformMkdir(Core("data/sub").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Path("Data/sub")));
  EXPECT_EQ(PlatformMkdir(Core("DATA").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);

  WriteFile(Path("Data/One.txt"), "1");
  ASSERT_EQ(PlatformRename(Core("data/one.txt").c_str(), Core("data/sub/two.txt").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("Data/sub/two.txt")), "1");
  EXPECT_EQ(PlatformRename(Core("data/one.txt").c_str(), Core("data/three.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(PlatformRmdir(Core("data/sub").c_str()), -1);  // not empty
  ASSERT_EQ(PlatformRemove(Core("data/sub/two.txt").c_str()), 0);
  ASSERT_EQ(PlatformRmdir(Core("data/sub").c_str()), 0);
  EXPECT_FALSE(Exists(Path("Data/sub")));
}

TEST_P(Names, RelativeNamesStartAtTheCurrentDirectory) {
  WriteFile(Path("Materials/Brick.QMT"), "rel");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
  const std::string read = ReadThrough("materials\\brick.qmt");
  struct stat st;
  const int statResult = PlatformStat(".\\MATERIALS\\brick.qmt", &st);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(read, "rel");
  EXPECT_EQ(statResult, 0);
}

TEST_P(Names, DotsSeparatorsAndBadNames) {
  WriteFile(Path("Materials/Brick.QMT"), "b");
  EXPECT_EQ(ReadThrough(Core("materials/../materials/./brick.qmt")), "b");
  EXPECT_EQ(ReadThrough(Core("materials//brick.qmt")), "b");
  struct stat st;
  ASSERT_EQ(PlatformStat((Core("materials") + "\\").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(PlatformStat((Core("materials/brick.qmt") + "\\").c_str(), &st), -1);  // a file is no directory
  EXPECT_EQ(PlatformStat("\\..\\..", &st), 0);                                    // ".." stops at the root
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  EXPECT_EQ(PlatformOpen(Core("materials/brick.qmt/inner").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(PlatformOpen(Core("materials/" + std::string(300, 'x')).c_str(), O_RDONLY), -1);
  EXPECT_EQ(PlatformOpen((m_core + "\\" + std::string(5000, 'y')).c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  char out[64];
  EXPECT_FALSE(PlatformResolveRealPath("", out, sizeof(out)));
  EXPECT_FALSE(PlatformResolveRealPath(nullptr, out, sizeof(out)));
  EXPECT_EQ(PlatformOpen(nullptr, O_RDONLY), -1);
}

TEST_P(Names, LinksAreFollowedAndTheirChangesSeen) {
  WriteFile(Path("Deep/Data/File.txt"), "data");
  WriteFile(Path("Other/File.txt"), "other");
  ASSERT_EQ(symlink("Deep/Data", Path("RelLink").c_str()), 0);
  ASSERT_EQ(symlink(Path("Deep/Data").c_str(), Path("AbsLink").c_str()), 0);
  EXPECT_EQ(ReadThrough(Core("rellink/file.txt")), "data");
  EXPECT_EQ(ReadThrough(Core("abslink/file.txt")), "data");
  EXPECT_EQ(ReadThrough(Core("rellink/../data/file.txt")), "data");  // ".." after the link's target

  // Retarget a link.
  ASSERT_EQ(unlink(Path("RelLink").c_str()), 0);
  ASSERT_EQ(symlink("Other", Path("RelLink").c_str()), 0);
  EXPECT_EQ(ReadThrough(Core("rellink/file.txt")), "other");

  // Move a directory above an absolute link's target: the link dangles.
  ASSERT_EQ(rename(Path("Deep").c_str(), Path("Deeper").c_str()), 0);
  EXPECT_EQ(Real(Core("abslink/file.txt")), "");
  ASSERT_EQ(rename(Path("Deeper").c_str(), Path("Deep").c_str()), 0);
  EXPECT_EQ(ReadThrough(Core("abslink/file.txt")), "data");

  ASSERT_EQ(symlink("Loop", Path("Loop").c_str()), 0);
  EXPECT_EQ(PlatformOpen(Core("loop/x").c_str(), O_RDONLY), -1);
}

TEST_P(Names, LoadsAModuleByItsLowerCasedName) {
  // A copy of a plain system library (zlib, part of every Debian system) under a
  // mixed-case name.
  void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(zlib, nullptr) << dlerror();
  Dl_info info;
  ASSERT_NE(dladdr(dlsym(zlib, "zlibVersion"), &info), 0);
  std::filesystem::create_directories(Path("Bin"));
  std::filesystem::copy_file(info.dli_fname, Path("Bin/ZLibCopy.SO"));
  dlclose(zlib);
  void* module = PlatformLoadModule(Core("bin/zlibcopy.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_NE(dlsym(module, "zlibVersion"), nullptr);
  dlclose(module);
  EXPECT_EQ(PlatformLoadModule(Core("bin/missing.so").c_str(), RTLD_NOW), nullptr);
}

// The first of several directories that may hold a name: every directory before
// the answer lacks it, and the first that holds it is never passed over, however
// recent the change. With notification, absences are exact; an answer may still
// be a directory that just lost the name, or one reached through a link (the
// open made there tells).
TEST_P(Names, FirstCandidatePassesOverOnlyDirectoriesThatLackTheName) {
  const bool exact = GetParam() == IndexMode::Notify;
  std::vector<std::string> texts;
  for (const char* d : {"A", "B", "C", "D"}) {
    mkdir(Path(d).c_str(), 0777);
    texts.push_back(Core(d) + "\\");
  }
  const char* dirs[4] = {texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str()};
  // An open's batch gives the same answer.
  const auto first = [&](const char* name) {
    const size_t plain = PlatformFirstCandidate(dirs, 4, name);
    CPlatformLookupBatch batch;
    EXPECT_EQ(batch.FirstCandidate(dirs, 4, name, strlen(name)), plain) << name;
    return plain;
  };
  // holder: the first directory holding the name (4: none).
  const auto expectFirst = [&](const char* name, size_t holder, bool exactHere = true) {
    const size_t got = first(name);
    if (exact && exactHere) EXPECT_EQ(got, holder) << name;
    else EXPECT_LE(got, holder) << name;
  };

  WriteFile(Path("C/Materials/Brick.QMT"), "c");
  expectFirst("materials\\brick.qmt", 2);
  expectFirst("materials/brick.qmt", 2);
  expectFirst("materials\\none.qmt", 4);
  expectFirst("textures\\brick.qmt", 4);  // the directory part is missing everywhere
  WriteFile(Path("A/MATERIALS/brick.Qmt"), "a");  // another spelling, created just now
  expectFirst("materials\\brick.qmt", 0);
  ASSERT_EQ(unlink(Path("A/MATERIALS/brick.Qmt").c_str()), 0);
  expectFirst("materials\\brick.qmt", 2, false);  // maybe 0 until a lookup reads the change
  EXPECT_EQ(Real(Core("a/materials/brick.qmt")), "");
  expectFirst("materials\\brick.qmt", 2);
  ASSERT_EQ(rename(Path("C/Materials").c_str(), Path("C/Other").c_str()), 0);
  expectFirst("materials\\brick.qmt", 4);
  expectFirst("other\\brick.qmt", 2);
  WriteFile(Path("D/top.txt"), "d");  // directly in a search directory
  expectFirst("top.txt", 3);
  // A search directory reached through a link sees its target's changes.
  ASSERT_EQ(rmdir(Path("B").c_str()), 0);
  ASSERT_EQ(symlink(Path("C").c_str(), Path("B").c_str()), 0);
  expectFirst("other\\brick.qmt", 1);
  WriteFile(Path("C/Other/new.qmt"), "n");
  expectFirst("other\\new.qmt", 1);
  expectFirst("top.txt", 3, false);
  // Names it does not take apart leave every directory to be tried.
  EXPECT_EQ(first("other\\..\\other\\brick.qmt"), 0u);
  EXPECT_EQ(first(""), 0u);
  EXPECT_EQ(PlatformFirstCandidate(dirs, 0, "top.txt"), 0u);
}

// Each thread remembers the directories it walked; an exact spelling in one of
// them is answered from that memory. Every other spelling of the same directory
// (other case, doubled separators, dots, a twin spelling) must still get what a
// full walk gives, however the lookups interleave, and a directory replaced under
// the same name must be walked afresh.
TEST_P(Names, RepeatedLookupsInRememberedDirectoriesAnswerAsTheFirst) {
  WriteFile(Path("Models/Props/Crate.mdl"), "crate");
  WriteFile(Path("Models/props/Crate.mdl"), "twin");  // a twin spelling of the directory
  WriteFile(Path("Models/Props/crate.mdl"), "small");
  struct Case {
    std::string name;
    const char* content;
  };
  const std::vector<Case> cases = {
      {m_dir + "/Models/Props/Crate.mdl", "crate"},
      {m_dir + "/Models/Props/crate.mdl", "small"},
      {m_dir + "/Models/props/Crate.mdl", "twin"},
      {m_dir + "/models/PROPS/crate.MDL", "crate"},  // the smallest spellings: "Props", then "Crate.mdl"
      {m_dir + "//Models//Props/Crate.mdl", "crate"},
      {m_dir + "/Models/./Props/Crate.mdl", "crate"},
      {m_dir + "/Models/props/../Props/crate.mdl", "small"},
      {m_core + "\\models\\props\\crate.mdl", "twin"},  // "props" exactly, then "Crate.mdl"
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) EXPECT_EQ(ReadThrough(c.name), c.content) << c.name << " round " << round;
  }
  // The twin spelling goes; the same names now find the remaining directory.
  ASSERT_EQ(unlink(Path("Models/props/Crate.mdl").c_str()), 0);
  ASSERT_EQ(rmdir(Path("Models/props").c_str()), 0);
  EXPECT_EQ(ReadThrough(m_dir + "/Models/props/Crate.mdl"), "crate");
  // A directory replaced under its own name: its new files only.
  ASSERT_EQ(rename(Path("Models/Props").c_str(), Path("Old").c_str()), 0);
  WriteFile(Path("Models/Props/Crate.mdl"), "new");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ReadThrough(m_dir + "/Models/Props/Crate.mdl"), "new");
    EXPECT_EQ(ReadThrough(m_dir + "/Models/Props/crate.mdl"), "new");
  }
  EXPECT_EQ(Real(m_dir + "/Models/Props/crate.mdl"), Path("Models/Props/Crate.mdl"));
}

// What an open gave: the content (up to 64 bytes), "<errno>" for a failure, or
// "<dir>" for a descriptor that cannot be read; the descriptor is closed.
std::string ReadAndClose(int fd) {
  if (fd < 0) return "<" + std::to_string(errno) + ">";
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  return n < 0 ? std::string("<dir>") : std::string(buf, static_cast<size_t>(n));
}

// An open given the name's length (as the backend knows it) answers as one that
// measures the name; a length of 0, or one that does not end at the terminator,
// is measured again.
TEST_P(Names, OpensGivenTheNamesLengthAnswerAsMeasuredOpens) {
  WriteFile(Path("Maps/Sky/Day.qsk"), "day");
  std::string exact = Path("Maps/Sky/Day.qsk");  // spelled as on disk, with '\\' separators
  for (char& c : exact) c = c == '/' ? '\\' : c;
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {exact, "day"},
      {Path("Maps/Sky/Day.qsk"), "day"},
      {Core("Maps/Sky/Day.qsk"), "day"},  // folded
      {Core("Maps/Sky/Night.qsk"), "<" + std::to_string(ENOENT) + ">"},
      {Core("Maps/Sky"), "<dir>"},
      {Core("Maps/Sky/Day.qsk/x"), "<" + std::to_string(ENOTDIR) + ">"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      bool measuredRegular = false;
      EXPECT_EQ(ReadAndClose(PlatformOpenForRead(c.name.c_str(), &measuredRegular)), c.content) << c.name;
      if (GetParam() == IndexMode::Notify) {
        EXPECT_EQ(measuredRegular, c.content == "day") << c.name;
      }
      const size_t lengths[] = {c.name.size(), 0, c.name.size() - 1};  // known, unknown, short of the end
      for (const size_t length : lengths) {
        bool regular = !measuredRegular;
        EXPECT_EQ(ReadAndClose(PlatformOpenForRead(c.name.c_str(), length, &regular)), c.content) << c.name << " " << length;
        EXPECT_EQ(regular, measuredRegular) << c.name << " " << length;
      }
    }
  }
}

// An open whose name is noted as joined from a search directory answers as the
// plain open does, whatever the relative part holds; only a name whose joined
// text is its real path (every component spelled exactly, one separator between
// the two parts) is answered from the directory remembered by its address.
TEST_P(Names, JoinedOpensGivenTheirSearchDirectoryAnswerAsPlainOpens) {
  WriteFile(Path("Game/Maps/Sky/Day.qsk"), "day");
  WriteFile(Path("Game/Top.qsk"), "top");
  WriteFile(Path("GameTop.qsk"), "gametop");
  WriteFile(Path("Top.qsk"), "outer");
  std::string exact = Path("Game") + "\\";  // spelled as on disk, with '\\' separators
  for (char& c : exact) c = c == '/' ? '\\' : c;
  const std::string doubled = exact + "\\";
  const std::string folded = CoreForm(Path("Game")) + "\\";  // "game": not spelled as on disk
  const std::string unended = exact.substr(0, exact.size() - 1);  // no separator of its own
  const std::string enoent = "<" + std::to_string(ENOENT) + ">";
  struct Case {
    const std::string& dir;
    const char* relative;
    std::string content;
    unsigned long long answered;  // by the second of two opens in a row, with notification
  };
  const Case cases[] = {
      {exact, "Maps\\Sky\\Day.qsk", "day", 1},
      {exact, "Maps/Sky/Day.qsk", "day", 1},
      {exact, "Top.qsk", "top", 1},
      {exact, "Maps\\Sky", "<dir>", 1},  // a directory: found, not a regular file
      {exact, "maps\\sky\\day.qsk", "day", 0},
      {exact, "Maps\\Sky\\Night.qsk", enoent, 0},
      {exact, "Maps\\Sky\\Day.qsk\\x", "<" + std::to_string(ENOTDIR) + ">", 0},
      {exact, "Maps\\.\\Sky\\Day.qsk", "day", 0},
      {exact, "Maps\\\\Sky\\Day.qsk", "day", 0},
      {exact, "\\Top.qsk", "top", 0},
      {exact, "\\Maps\\Sky\\Day.qsk", "day", 0},
      {exact, "Maps\\Sky\\..\\..\\Top.qsk", "top", 0},
      {exact, "Maps\\Sky\\.", "<dir>", 0},
      {exact, "Maps\\Sky\\", "<dir>", 0},
      {doubled, "Top.qsk", "top", 0},
      {doubled, "Maps\\Sky\\Day.qsk", "day", 0},
      {folded, "Maps\\Sky\\Day.qsk", "day", 0},
      {unended, "Top.qsk", "gametop", 0},
      {unended, "\\Top.qsk", "top", 0},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string name = c.dir + c.relative;
      SCOPED_TRACE(name);
      bool measuredRegular = false;
      EXPECT_EQ(ReadAndClose(PlatformOpenForRead(name.c_str(), &measuredRegular)), c.content);
      // The first may walk (and remember the directory); the second then needs
      // no walk. Nothing in between reads the queue, which may hold any change
      // to the directories above (the system's temporary directory).
      unsigned long long before = 0;
      for (int open = 0; open < 2; ++open) {
        before = PlatformGetNameIndexStats().searchDirAnswersThisThread;
        bool regular = !measuredRegular;
        CPlatformLookupBatch batch;
        batch.NextNameJoinedTo(c.dir.c_str(), c.dir.size());
        EXPECT_EQ(ReadAndClose(PlatformOpenForRead(name.c_str(), name.size(), &regular)), c.content);
        EXPECT_EQ(regular, measuredRegular);
      }
      if (GetParam() == IndexMode::Notify) {
        EXPECT_EQ(PlatformGetNameIndexStats().searchDirAnswersThisThread - before, c.answered);
      }
    }
  }
  const std::string name = exact + "Top.qsk";
  bool regular = false;
  CPlatformLookupBatch batch;
  // A directory text the name does not start with whole is not taken.
  batch.NextNameJoinedTo(name.c_str(), name.size());
  EXPECT_EQ(ReadAndClose(PlatformOpenForRead(name.c_str(), name.size(), &regular)), "top");
  // A note stands for the next lookup alone, whatever it looks up: here a stat.
  if (GetParam() == IndexMode::Notify) {
    // Remembered by the open just before (the loop above used copies of the
    // text, and its folded names read the queue, where other programs' changes
    // to the temporary directory may void what was remembered).
    batch.NextNameJoinedTo(exact.c_str(), exact.size());
    EXPECT_EQ(ReadAndClose(PlatformOpenForRead(name.c_str(), name.size(), &regular)), "top");
    const unsigned long long before = PlatformGetNameIndexStats().searchDirAnswersThisThread;
    batch.NextNameJoinedTo(exact.c_str(), exact.size());
    struct stat st;
    EXPECT_EQ(PlatformStat(name.c_str(), &st), 0);
    EXPECT_EQ(ReadAndClose(PlatformOpenForRead(name.c_str(), name.size(), &regular)), "top");
    EXPECT_EQ(PlatformGetNameIndexStats().searchDirAnswersThisThread - before, 1u);
  }
}

// A file spelled in lower case on disk, as a game's content usually is, is
// answered from its directory's table alone; every change to its name must show
// in that answer as in a plain open's: a link to a directory and then a file
// renamed over it, a twin spelling added, the file gone (the twin found
// instead), a directory under its name, a file again. A file known only from a
// notice is told a regular file by its first open's descriptor, and from then
// on answered as a listed one.
TEST_P(Names, ALowerCaseFilesAnswerFollowsEveryChangeToItsName) {
  WriteFile(Path("game/maps/tex.qtx"), "file");
  std::string dir = Path("game") + "\\";  // spelled as on disk, with '\\' separators
  for (char& c : dir) c = c == '/' ? '\\' : c;
  const std::string name = dir + "maps\\tex.qtx";
  struct stat st;
  const auto drain = [&] {  // a miss reads the change queue: the index is then current
    EXPECT_NE(PlatformStat((dir + "maps\\none.qtx").c_str(), &st), 0);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string content;
    bool regular;
    unsigned long long answered;  // by the second of two joined opens, with notification
  };
  const Step steps[] = {
      {"listed", [] {}, "file", true, 1},
      {"a link to a directory renamed over it",
       [&] {
         ASSERT_EQ(mkdir(Path("game/other").c_str(), 0755), 0);
         ASSERT_EQ(symlink(Path("game/other").c_str(), Path("game/link.qtx").c_str()), 0);
         ASSERT_EQ(rename(Path("game/link.qtx").c_str(), Path("game/maps/tex.qtx").c_str()), 0);
       },
       "<dir>", false, 1},
      {"a file renamed over it",
       [&] {
         WriteFile(Path("game/new.qtx"), "new");
         ASSERT_EQ(rename(Path("game/new.qtx").c_str(), Path("game/maps/tex.qtx").c_str()), 0);
       },
       "new", true, 1},
      {"twin added", [&] { WriteFile(Path("game/maps/TEX.qtx"), "twin"); }, "new", true, 1},
      // Found by a walk (no exact spelling): the twin, known from its notice, is
      // not told a regular file.
      {"file gone", [&] { ASSERT_EQ(unlink(Path("game/maps/tex.qtx").c_str()), 0); }, "twin", false, 0},
      {"directory in its place",
       [&] {
         ASSERT_EQ(unlink(Path("game/maps/TEX.qtx").c_str()), 0);
         ASSERT_EQ(mkdir(Path("game/maps/tex.qtx").c_str(), 0755), 0);
       },
       "<dir>", false, 1},
      {"file again",
       [&] {
         ASSERT_EQ(rmdir(Path("game/maps/tex.qtx").c_str()), 0);
         WriteFile(Path("game/maps/tex.qtx"), "again");
       },
       "again", true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    drain();
    bool measuredRegular = !step.regular;
    EXPECT_EQ(ReadAndClose(PlatformOpenForRead(name.c_str(), &measuredRegular)), step.content);
    if (GetParam() == IndexMode::Notify) {
      EXPECT_EQ(measuredRegular, step.regular);
    }
    unsigned long long before = 0;
    for (int open = 0; open < 2; ++open) {
      before = PlatformGetNameIndexStats().searchDirAnswersThisThread;
      bool regular = !measuredRegular;
      CPlatformLookupBatch batch;
      batch.NextNameJoinedTo(dir.c_str(), dir.size());
      EXPECT_EQ(ReadAndClose(PlatformOpenForRead(name.c_str(), name.size(), &regular)), step.content);
      EXPECT_EQ(regular, measuredRegular);
    }
    if (GetParam() == IndexMode::Notify) {
      EXPECT_EQ(PlatformGetNameIndexStats().searchDirAnswersThisThread - before, step.answered);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Index, Names,
                         ::testing::Values(IndexMode::Notify, IndexMode::NoNotify, IndexMode::WatchLimit), ModeName);

// What the index does behind the answers.
class NameIndex : public TempDirTest {
 protected:
  void TearDown() override {
    PlatformConfigureNameIndex(PlatformNameIndexOptions());
    TempDirTest::TearDown();
  }
};

// A file known only from a notice is recorded as a regular file by the open
// that follows its memo answer, not when the tree changed in between (the
// answered entry may be another by then): a later open records it. Only an
// open's answer leaves anything to settle.
TEST_F(NameIndex, AFileKnownFromANoticeIsRecordedByTheOpenThatFollowsItsAnswer) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  struct stat st;
  ASSERT_EQ(mkdir(Path("late").c_str(), 0755), 0);
  const auto drain = [&] { EXPECT_NE(PlatformStat(Path("late/none").c_str(), &st), 0); };
  drain();  // lists the directory
  WriteFile(Path("late/a.qtx"), "a");
  drain();
  const std::string name = Path("late/a.qtx");
  const auto answer = [&](bool* regular) {
    char out[PLATFORM_MAX_REAL_PATH];
    EXPECT_TRUE(ResolveNameFromMemo(name.c_str(), name.size(), out, sizeof(out), regular));
    return open(out, O_RDONLY | O_CLOEXEC);
  };
  bool regular = true;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PlatformStat(name.c_str(), &st), 0);  // not an open's answer: nothing to settle
  EXPECT_FALSE(PlatformSettleOpenedName(fd));
  close(fd);
  fd = answer(&regular);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(regular);  // known from its notice
  // Another thread changes the tree before the open settles (a lookup of this
  // thread's own would take the answer's place).
  WriteFile(Path("late/b.qtx"), "b");
  std::thread(drain).join();
  EXPECT_TRUE(PlatformSettleOpenedName(fd));  // the descriptor is a regular file
  close(fd);
  fd = answer(&regular);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(regular);  // not recorded
  EXPECT_TRUE(PlatformSettleOpenedName(fd));
  EXPECT_FALSE(PlatformSettleOpenedName(fd));  // stood for one open only
  close(fd);
  fd = answer(&regular);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(regular);  // recorded
  EXPECT_FALSE(PlatformSettleOpenedName(fd));  // nothing to settle: no system call
  close(fd);
}

TEST_F(NameIndex, ExactHitsSkipTheQueueAndMissesCostOneQueueRead) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  WriteFile(Path("Materials/brick.qmt"), "b");
  struct stat st;
  ASSERT_EQ(PlatformStat(Path("Materials/brick.qmt").c_str(), &st), 0);  // lists the directories
  ASSERT_NE(PlatformStat(Path("Materials/none.qmt").c_str(), &st), 0);

  const PlatformNameIndexStats before = PlatformGetNameIndexStats();
  EXPECT_TRUE(before.notificationActive);
  for (int i = 0; i < 10; ++i) {
    const int fd = PlatformOpen(Path("Materials/brick.qmt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const PlatformNameIndexStats afterHits = PlatformGetNameIndexStats();
  EXPECT_EQ(afterHits.queueReads, before.queueReads);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(PlatformOpen(Path("materials/none.qmt").c_str(), O_RDONLY), -1);
  const PlatformNameIndexStats afterMisses = PlatformGetNameIndexStats();
  EXPECT_EQ(afterMisses.queueReads, afterHits.queueReads + 10);
  EXPECT_EQ(afterMisses.directoryLoads, before.directoryLoads);
  EXPECT_EQ(afterMisses.osWalks, before.osWalks);
}

TEST_F(NameIndex, AProbeOfManyDirectoriesReadsTheQueueOncePerBatch) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  std::vector<std::string> texts;
  for (int d = 0; d < 8; ++d) {
    WriteFile(Path("dir" + std::to_string(d) + "/sounds/s" + std::to_string(d) + ".wav"), "w");
    texts.push_back(CoreForm(Path("dir" + std::to_string(d))) + "\\");
  }
  std::vector<const char*> dirs;
  for (const std::string& t : texts) dirs.push_back(t.c_str());
  ASSERT_EQ(PlatformFirstCandidate(dirs.data(), dirs.size(), "sounds\\s7.wav"), 7u);  // lists them all

  const PlatformNameIndexStats before = PlatformGetNameIndexStats();
  EXPECT_EQ(PlatformFirstCandidate(dirs.data(), dirs.size(), "sounds\\s0.wav"), 0u);
  EXPECT_EQ(PlatformGetNameIndexStats().queueReads, before.queueReads);  // nothing passed over
  EXPECT_EQ(PlatformFirstCandidate(dirs.data(), dirs.size(), "sounds\\s5.wav"), 5u);
  EXPECT_EQ(PlatformGetNameIndexStats().queueReads, before.queueReads + 1);
  {
    CPlatformLookupBatch batch;
    EXPECT_EQ(PlatformFirstCandidate(dirs.data(), dirs.size(), "sounds\\s6.wav"), 6u);
    EXPECT_EQ(PlatformFirstCandidate(dirs.data(), dirs.size(), "sounds\\none.wav"), 8u);
  }
  {
    // Nested batches: still one read, until the outermost ends.
    CPlatformLookupBatch outer;
    {
      CPlatformLookupBatch inner;
      EXPECT_EQ(PlatformFirstCandidate(dirs.data(), dirs.size(), "sounds\\s4.wav"), 4u);
    }
    EXPECT_EQ(PlatformFirstCandidate(dirs.data(), dirs.size(), "sounds\\s3.wav"), 3u);
  }
  const PlatformNameIndexStats after = PlatformGetNameIndexStats();
  EXPECT_EQ(after.queueReads, before.queueReads + 3);
  EXPECT_EQ(after.directoryLoads, before.directoryLoads);
  EXPECT_EQ(after.osWalks, before.osWalks);
}

// A probe remembers each run of search directories it was given (the directories
// in order, with the directory part of the name) and the directory each reached.
// Runs that share their first directory but differ in order, length or directory
// part must each get their own answer, however they interleave, and the answers
// follow the changes made to the directories.
TEST_F(NameIndex, ProbesTellRunsApartByTheirDirectoriesInOrder) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  std::vector<std::string> texts;
  for (int d = 0; d < 20; ++d) {
    const std::string dir = "d" + std::to_string(d);
    mkdir(Path(dir).c_str(), 0777);
    mkdir(Path(dir + "/Sub").c_str(), 0777);
    texts.push_back(CoreForm(Path(dir)) + "\\");
  }
  WriteFile(Path("d2/Sub/X.txt"), "x");
  WriteFile(Path("d3/Sub/Y.txt"), "y");
  WriteFile(Path("d18/Sub/Z.txt"), "z");
  const auto run = [&](std::initializer_list<int> order) {
    std::vector<const char*> dirs;
    for (int d : order) dirs.push_back(texts[static_cast<size_t>(d)].c_str());
    return dirs;
  };
  const std::vector<const char*> abcd = run({0, 1, 2, 3}), acbd = run({0, 2, 1, 3}), ab = run({0, 1}),
                                 abc = run({0, 1, 2}), dcba = run({3, 2, 1, 0});
  std::vector<const char*> all;
  for (const std::string& t : texts) all.push_back(t.c_str());
  const auto first = [](const std::vector<const char*>& dirs, const char* name) {
    return PlatformFirstCandidate(dirs.data(), dirs.size(), name);
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(first(abcd, "sub\\x.txt"), 2u);
    EXPECT_EQ(first(acbd, "sub\\x.txt"), 1u);
    EXPECT_EQ(first(ab, "sub\\x.txt"), 2u);
    EXPECT_EQ(first(abc, "sub\\x.txt"), 2u);
    EXPECT_EQ(first(dcba, "sub\\x.txt"), 1u);
    EXPECT_EQ(first(abcd, "sub\\y.txt"), 3u);
    EXPECT_EQ(first(abcd, "other\\x.txt"), 4u);
    EXPECT_EQ(first(abcd, "x.txt"), 4u);
    EXPECT_EQ(first(all, "sub\\z.txt"), 18u);  // longer than a remembered run
  }
  WriteFile(Path("d1/Sub/x.TXT"), "x1");
  EXPECT_EQ(first(abcd, "sub\\x.txt"), 1u);
  EXPECT_EQ(first(acbd, "sub\\x.txt"), 1u);
  ASSERT_EQ(unlink(Path("d1/Sub/x.TXT").c_str()), 0);
  EXPECT_EQ(first(abcd, "sub\\x.txt"), 2u);
  ASSERT_EQ(rename(Path("d2/Sub").c_str(), Path("d2/Moved").c_str()), 0);
  EXPECT_EQ(first(abcd, "sub\\x.txt"), 4u);
  EXPECT_EQ(first(abcd, "moved\\x.txt"), 2u);
  ASSERT_EQ(rename(Path("d2/Moved").c_str(), Path("d2/Sub").c_str()), 0);
  EXPECT_EQ(first(abcd, "sub\\x.txt"), 2u);
}

// The probe of an open that finds an exact spelling in a directory walked
// exactly answers the lookup of the joined name that follows it (the directory
// text, then the relative name, byte for byte) without a second lookup, once.
// Every other name, and every name after a change to the tree, is looked up as
// before, with the same answers.
class ProbeAnswers : public NameIndex {
 protected:
  void SetUp() override {
    NameIndex::SetUp();
    PlatformConfigureNameIndex(PlatformNameIndexOptions());
    for (int d = 0; d < 4; ++d) std::filesystem::create_directories(Path("d" + std::to_string(d) + "/Sub"));
    WriteFile(Path("d2/Sub/Tex.qtx"), "tex");
    WriteFile(Path("d2/Sub/Other.qtx"), "other");
    WriteFile(Path("d2/Top.qtx"), "top");
    mkdir(Path("d2/Sub/Folder").c_str(), 0777);
    for (int d = 0; d < 4; ++d) m_texts.push_back(Spelled(Path("d" + std::to_string(d))) + "\\");
    for (const std::string& t : m_texts) m_dirs.push_back(t.c_str());
  }
  // A path in the file system's form, spelled as on disk.
  static std::string Spelled(std::string s) {
    for (char& c : s) c = c == '/' ? '\\' : c;
    return s;
  }
  static unsigned long long Taken() { return PlatformGetNameIndexStats().probeAnswersThisThread; }
  // Opens and reads name: its content, or "<errno>"; *regular as the open tells.
  static std::string OpenRead(const std::string& name, bool* regular) {
    const int fd = PlatformOpenForRead(name.c_str(), regular);
    if (fd < 0) return "<" + std::to_string(errno) + ">";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return n < 0 ? "<dir>" : std::string(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> m_texts;
  std::vector<const char*> m_dirs;
};

TEST_F(ProbeAnswers, TheOpenOfTheJoinedNameIsAnsweredByTheProbeOnce) {
  struct Case {
    const char* relative;  // probed
    const char* opened;    // then opened after d2's text ("" : the relative name)
    bool doubledSeparator; // d2's text ends in two separators
    const char* content;
    bool regular;
    unsigned long long answered;
  };
  const Case cases[] = {
      {"Sub\\Tex.qtx", "", false, "tex", true, 1},
      {"Sub/Tex.qtx", "", false, "tex", true, 1},            // as given, whichever separators
      {"Top.qtx", "", false, "top", true, 1},                // directly in the search directory
      {"Sub\\Folder", "", false, "<dir>", false, 1},         // a directory: no regular-file shortcut
      {"Sub\\Tex.qtx", "Sub/Tex.qtx", false, "tex", true, 0},  // other separators than probed
      {"Sub\\Tex.qtx", "Sub\\Other.qtx", false, "other", true, 0},
      {"sub\\tex.qtx", "", false, "tex", true, 0},           // not spelled as on disk
      {"Sub\\Tex.qtx", "", true, "tex", true, 0},            // the joined name is not the real path
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.relative) + " -> " + c.opened + (c.doubledSeparator ? " (doubled)" : ""));
      std::vector<const char*> dirs = m_dirs;
      const std::string doubled = m_texts[2] + "\\";
      if (c.doubledSeparator) dirs[2] = doubled.c_str();
      const std::string opened = std::string(dirs[2]) + (*c.opened ? c.opened : c.relative);
      const unsigned long long before = Taken();
      CPlatformLookupBatch batch;
      ASSERT_EQ(batch.FirstCandidate(dirs.data(), dirs.size(), c.relative, strlen(c.relative)), 2u);
      bool regular = false;
      EXPECT_EQ(OpenRead(opened, &regular), c.content);
      EXPECT_EQ(regular, c.regular);
      EXPECT_EQ(Taken() - before, c.answered);
      // Once only: the same name again is looked up as usual.
      EXPECT_EQ(OpenRead(opened, &regular), c.content);
      EXPECT_EQ(Taken() - before, c.answered);
    }
  }
  // Outside the probe's batch the answer is gone.
  {
    CPlatformLookupBatch batch;
    ASSERT_EQ(batch.FirstCandidate(m_dirs.data(), m_dirs.size(), "Sub\\Tex.qtx", 11), 2u);
  }
  const unsigned long long before = Taken();
  bool regular = false;
  EXPECT_EQ(OpenRead(m_texts[2] + "Sub\\Tex.qtx", &regular), "tex");
  EXPECT_EQ(Taken(), before);
}

// A change the tree takes in between (here read from the queue by another
// thread) voids the answer: the open sees what the tree now holds. A change the
// tree has not taken yet makes the answered open fail, and the open then looks
// the name up again, fresh.
// A directory the probe remembers from a short name may hold a name whose joined
// text is too long for a lookup: that open is refused as too long, as before.
TEST_F(ProbeAnswers, AJoinedNameTooLongForALookupIsNotAnswered) {
  // Nested components of 250 bytes, made relative to each parent (the whole path
  // passes PATH_MAX).
  std::string longDir = m_dir;
  int fd = open(m_dir.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string component(250, 'x');
  while (longDir.size() < 3900) {
    ASSERT_EQ(mkdirat(fd, component.c_str(), 0777), 0);
    const int next = openat(fd, component.c_str(), O_DIRECTORY | O_RDONLY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    longDir += "/" + component;
  }
  const std::string leaf(250, 'y');
  for (const std::string& name : {std::string("a.txt"), leaf}) {
    const int file = openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(file, 0);
    close(file);
  }
  close(fd);
  const std::string text = Spelled(longDir) + "\\";
  const char* dirs[2] = {m_dirs[0], text.c_str()};
  {
    CPlatformLookupBatch batch;
    ASSERT_EQ(batch.FirstCandidate(dirs, 2, "a.txt", 5), 1u);  // the directory is walked and remembered
  }
  const unsigned long long before = Taken();
  CPlatformLookupBatch batch;
  ASSERT_EQ(batch.FirstCandidate(dirs, 2, leaf.c_str(), leaf.size()), 1u);
  bool regular = false;
  EXPECT_EQ(PlatformOpenForRead((text + leaf).c_str(), &regular), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(Taken(), before);
}

class ProbeAnswersThreaded : public ProbeAnswers {};

TEST_F(ProbeAnswersThreaded, TheAnswerStandsOnlyWhileTheTreeIsUnchanged) {
  const std::string name = m_texts[2] + "Sub\\Tex.qtx";
  {
    CPlatformLookupBatch batch;
    ASSERT_EQ(batch.FirstCandidate(m_dirs.data(), m_dirs.size(), "Sub\\Tex.qtx", 11), 2u);
    ASSERT_EQ(unlink(Path("d2/Sub/Tex.qtx").c_str()), 0);
    ASSERT_EQ(mkdir(Path("d2/Sub/Tex.qtx").c_str(), 0777), 0);  // now a directory
    std::thread([&] { EXPECT_EQ(PlatformExists((m_texts[1] + "none").c_str()), -1); }).join();  // reads the queue
    const unsigned long long before = Taken();
    bool regular = true;
    EXPECT_EQ(OpenRead(name, &regular), "<dir>");
    EXPECT_FALSE(regular);
    EXPECT_EQ(Taken(), before);
  }
  ASSERT_EQ(rmdir(Path("d2/Sub/Tex.qtx").c_str()), 0);
  WriteFile(Path("d2/Sub/Tex.qtx"), "tex");
  {
    CPlatformLookupBatch batch;
    ASSERT_EQ(batch.FirstCandidate(m_dirs.data(), m_dirs.size(), "Sub\\Tex.qtx", 11), 2u);
    ASSERT_EQ(unlink(Path("d2/Sub/Tex.qtx").c_str()), 0);  // not read from the queue yet
    const unsigned long long before = Taken();
    bool regular = true;
    EXPECT_EQ(OpenRead(name, &regular), "<" + std::to_string(ENOENT) + ">");
    EXPECT_EQ(Taken(), before + 1);
  }
}

// A search directory remembered by its address answers only while the tree's
// structure stands, unverified: a name removed since fails and is looked up
// again, fresh; a directory replaced on the way (by another, or by a link) is
// walked again once the change is read from the queue.
TEST_F(NameIndex, ASearchDirectoryAnswersOnlyWhatItsTreeStillHolds) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  WriteFile(Path("Game/Maps/Sky/Day.qsk"), "day");
  WriteFile(Path("Other/Sky/Day.qsk"), "other");
  std::string dir = Path("Game") + "/";
  for (char& c : dir) c = c == '/' ? '\\' : c;
  const std::string name = dir + "Maps\\Sky\\Day.qsk";
  const auto answered = [] { return PlatformGetNameIndexStats().searchDirAnswersThisThread; };
  const auto open = [&](bool* regular) {
    CPlatformLookupBatch batch;
    batch.NextNameJoinedTo(dir.c_str(), dir.size());
    const int fd = PlatformOpenForRead(name.c_str(), name.size(), regular);
    if (fd < 0) return "<" + std::to_string(errno) + ">";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  // Reads the queue: a miss must be fresh.
  const auto takeChanges = [&] { EXPECT_EQ(PlatformExists((dir + "none").c_str()), -1); };
  bool regular = false;
  // Walked (listing the directories on the way), then walked again and the
  // directory remembered. No lookup here reads the queue unless it says so.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(open(&regular), "day");
  unsigned long long before = answered();
  EXPECT_EQ(open(&regular), "day");
  EXPECT_TRUE(regular);
  EXPECT_EQ(answered(), before + 1);

  // Removed, not yet read from the queue: answered, fails, looked up again.
  ASSERT_EQ(unlink(Path("Game/Maps/Sky/Day.qsk").c_str()), 0);
  before = answered();
  EXPECT_EQ(open(&regular), "<" + std::to_string(ENOENT) + ">");
  EXPECT_EQ(answered(), before + 1);

  // The directory replaced by another of the same name.
  ASSERT_EQ(rename(Path("Game/Maps/Sky").c_str(), Path("Game/Maps/Old").c_str()), 0);
  WriteFile(Path("Game/Maps/Sky/Day.qsk"), "new");
  takeChanges();
  before = answered();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(open(&regular), "new");  // walked again
  EXPECT_EQ(answered(), before);
  EXPECT_EQ(open(&regular), "new");
  EXPECT_EQ(answered(), before + 1);

  // Replaced by a link: the joined text is no longer the real path, so the
  // directory is not remembered.
  ASSERT_EQ(rename(Path("Game/Maps/Sky").c_str(), Path("Game/Maps/Older").c_str()), 0);
  ASSERT_EQ(symlink(Path("Other/Sky").c_str(), Path("Game/Maps/Sky").c_str()), 0);
  takeChanges();
  before = answered();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(open(&regular), "other");
  EXPECT_EQ(answered(), before);
  char real[PLATFORM_MAX_REAL_PATH];
  ASSERT_TRUE(PlatformResolveRealPath(name.c_str(), real, sizeof(real)));
  EXPECT_EQ(std::string(real), Path("Other/Sky/Day.qsk"));
}

// The small-frame answer of an open: an exact spelling a memo holds, its real
// path into the caller's buffer; anything else declined with nothing taken (the
// thread's note stands for the lookup that then answers it).
TEST_F(NameIndex, AMemoAnswersAnExactSpellingIntoTheCallersBufferAndDeclinesTheRest) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  WriteFile(Path("Game/Maps/Day.qsk"), "day");
  ASSERT_EQ(mkdir(Path("Game/Maps/Sub").c_str(), 0777), 0);
  std::string dir = Path("Game") + "/";
  for (char& c : dir) c = c == '/' ? '\\' : c;
  const std::string name = dir + "Maps\\Day.qsk";
  const std::string sub = dir + "Maps\\Sub";
  const std::string folded = dir + "Maps\\day.qsk";
  const auto answer = [](const std::string& n, size_t outSize, bool* regular) -> std::string {
    char out[PLATFORM_MAX_REAL_PATH];
    memset(out, '#', sizeof(out));
    if (!ResolveNameFromMemo(n.c_str(), n.size(), out, outSize, regular)) return "<declined>";
    return out;
  };
  bool regular = false;
  EXPECT_EQ(answer(name, sizeof(char[PLATFORM_MAX_REAL_PATH]), &regular), "<declined>");  // nothing walked yet
  for (const std::string* n : {&name, &sub}) {
    for (int i = 0; i < 2; ++i) {
      const int fd = PlatformOpenForRead(n->c_str(), n->size(), &regular);  // walks, and remembers the directory
      ASSERT_GE(fd, 0) << *n;
      close(fd);
    }
  }
  EXPECT_EQ(answer(name, name.size() + 1, &regular), Path("Game/Maps/Day.qsk"));
  EXPECT_TRUE(regular);
  EXPECT_EQ(answer(sub, sub.size() + 1, &regular), Path("Game/Maps/Sub"));
  EXPECT_FALSE(regular);
  EXPECT_EQ(answer(name, name.size(), &regular), "<declined>");  // no room for the terminator
  EXPECT_EQ(answer(folded, PLATFORM_MAX_REAL_PATH, &regular), "<declined>");
  EXPECT_EQ(answer(dir + "Maps\\Night.qsk", PLATFORM_MAX_REAL_PATH, &regular), "<declined>");
  EXPECT_EQ(answer(dir + "Maps\\.\\Day.qsk", PLATFORM_MAX_REAL_PATH, &regular), "<declined>");

  // A declined name leaves the note to the next lookup, which an answer takes.
  const auto answered = [] { return PlatformGetNameIndexStats().searchDirAnswersThisThread; };
  for (int i = 0; i < 2; ++i) {
    CPlatformLookupBatch batch;
    batch.NextNameJoinedTo(dir.c_str(), dir.size());
    const int fd = PlatformOpenForRead(name.c_str(), name.size(), &regular);  // the directory remembered by its text
    ASSERT_GE(fd, 0);
    close(fd);
  }
  {
    CPlatformLookupBatch batch;
    batch.NextNameJoinedTo(dir.c_str(), dir.size());
    const unsigned long long before = answered();
    EXPECT_EQ(answer(folded, PLATFORM_MAX_REAL_PATH, &regular), "<declined>");
    EXPECT_EQ(answered(), before);
    EXPECT_EQ(answer(name, PLATFORM_MAX_REAL_PATH, &regular), Path("Game/Maps/Day.qsk"));
    EXPECT_EQ(answered(), before + 1);
    EXPECT_EQ(answer(name, PLATFORM_MAX_REAL_PATH, &regular), Path("Game/Maps/Day.qsk"));  // by the name's own directory
    EXPECT_EQ(answered(), before + 1);
  }

  // Removed and not yet read from the queue: still answered (unverified), while
  // the open it serves fails as missing and is resolved again, fresh.
  ASSERT_EQ(unlink(Path("Game/Maps/Day.qsk").c_str()), 0);
  EXPECT_EQ(answer(name, PLATFORM_MAX_REAL_PATH, &regular), Path("Game/Maps/Day.qsk"));
  EXPECT_EQ(PlatformOpenForRead(name.c_str(), name.size(), &regular), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(answer(name, PLATFORM_MAX_REAL_PATH, &regular), "<declined>");

  PlatformNameIndexOptions off;
  off.useNotification = false;
  PlatformConfigureNameIndex(off);
  EXPECT_EQ(answer(sub, PLATFORM_MAX_REAL_PATH, &regular), "<declined>");
}

class SearchDirAnswersThreaded : public NameIndex {};

// Notes and remembered search directories are the thread's own: other threads'
// joined opens (while the file is replaced and the queue read) neither take a
// thread's note nor disturb its answers, and every open reads a whole file.
TEST_F(SearchDirAnswersThreaded, EachThreadsNoteAndMemoStandForItsOwnLookups) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  WriteFile(Path("Game/Maps/A.qsk"), "a");
  std::string dir = Path("Game") + "/";
  for (char& c : dir) c = c == '/' ? '\\' : c;
  const std::string name = dir + "Maps\\A.qsk";
  const auto answered = [] { return PlatformGetNameIndexStats().searchDirAnswersThisThread; };
  // A joined open; its content, or "<errno>".
  const auto open = [&](bool note) {
    CPlatformLookupBatch batch;
    if (note) batch.NextNameJoinedTo(dir.c_str(), dir.size());
    bool regular = false;
    const int fd = PlatformOpenForRead(name.c_str(), name.size(), &regular);
    if (fd < 0) return "<" + std::to_string(errno) + ">";
    char buf[8];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  for (int i = 0; i < 2; ++i) ASSERT_EQ(open(true), "a");  // listed, then remembered

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      WriteFile(Path("Game/Maps/next"), i % 2 ? "a" : "b");
      EXPECT_EQ(rename(Path("Game/Maps/next").c_str(), Path("Game/Maps/A.qsk").c_str()), 0);
      EXPECT_EQ(PlatformExists((dir + "none").c_str()), -1);  // reads the queue
    }
  });
  std::vector<std::thread> openers;
  for (int t = 0; t < 4; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const std::string content = open(true);
        EXPECT_TRUE(content == "a" || content == "b") << content;
      }
    });
  }
  for (std::thread& t : openers) t.join();
  stop = true;
  changer.join();

  // A note stays this thread's while another thread makes joined opens.
  const std::string last = open(false);
  ASSERT_TRUE(last == "a" || last == "b") << last;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(open(true), last);  // remembered again
  CPlatformLookupBatch mine;
  mine.NextNameJoinedTo(dir.c_str(), dir.size());
  std::thread([&] {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(open(true), last);
  }).join();
  const unsigned long long before = answered();
  EXPECT_EQ(open(false), last);
  EXPECT_EQ(answered(), before + 1);
}

TEST_F(NameIndex, WithoutNotificationTheOsAnswers) {
  PlatformNameIndexOptions options;
  options.useNotification = false;
  PlatformConfigureNameIndex(options);
  WriteFile(Path("Materials/Brick.QMT"), "b");
  const PlatformNameIndexStats before = PlatformGetNameIndexStats();
  EXPECT_FALSE(before.notificationActive);
  struct stat st;
  EXPECT_EQ(PlatformStat(CoreForm(Path("Materials/Brick.QMT")).c_str(), &st), 0);
  EXPECT_GT(PlatformGetNameIndexStats().osWalks, before.osWalks);
  EXPECT_EQ(PlatformGetNameIndexStats().watchedDirectories, 0u);
}

TEST_F(NameIndex, TheWatchLimitLeavesTheRestToTheOs) {
  PlatformNameIndexOptions options;
  options.maxWatches = 2;
  PlatformConfigureNameIndex(options);
  WriteFile(Path("Materials/Brick.QMT"), "b");
  struct stat st;
  EXPECT_EQ(PlatformStat(CoreForm(Path("Materials/Brick.QMT")).c_str(), &st), 0);
  const PlatformNameIndexStats stats = PlatformGetNameIndexStats();
  EXPECT_LE(stats.watchedDirectories, 2u);
  EXPECT_GT(stats.unwatchable, 0u);
  EXPECT_GT(stats.osWalks, 0u);
}

TEST_F(NameIndex, AnOverflowingQueueResetsTheIndexAndStaysCorrect) {
  PlatformConfigureNameIndex(PlatformNameIndexOptions());
  mkdir(Path("Many").c_str(), 0777);
  struct stat st;
  ASSERT_NE(PlatformStat(CoreForm(Path("Many/none")).c_str(), &st), 0);  // index it
  const int queueLimit = [] {
    FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    int v = 16384;
    if (f) {
      if (fscanf(f, "%d", &v) != 1) v = 16384;
      fclose(f);
    }
    return v;
  }();
  ASSERT_LE(queueLimit, 100000) << "queue too large to overflow in a test";
  const PlatformNameIndexStats before = PlatformGetNameIndexStats();
  for (int i = 0; i < queueLimit + 100; ++i) {
    const int fd = open(Path("Many/F" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  EXPECT_EQ(PlatformStat(CoreForm(Path("Many/F" + std::to_string(queueLimit + 99))).c_str(), &st), 0);
  EXPECT_EQ(PlatformStat(CoreForm(Path("Many/F0")).c_str(), &st), 0);
  EXPECT_NE(PlatformStat(CoreForm(Path("Many/F" + std::to_string(queueLimit + 100))).c_str(), &st), 0);
  EXPECT_GT(PlatformGetNameIndexStats().resets, before.resets);
}

}  // namespace
