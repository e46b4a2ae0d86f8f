// `qfs load`: a map load of a list of names, run as a person runs the tool, on a
// temporary tree mounted as a directory and as a packed store.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_files.h"

namespace {

// Starts the tool as a child process on a list of names and searches its captured output for the
// lines a load should leave. SetUp writes a content tree of five files plus a list that names
// them, and the tests mount that tree directly or pack it first. Both ways go through
// ExpectFullLoad, so a directory and a packed store must give the same result. The exit code is -1
// unless the child exited normally, so a crash cannot pass as a failed load.
struct ToolRun {
  int rc = -1;
  std::string out, err;
};

// Runs qfs with these arguments; stdout and stderr go to files of the tree.
ToolRun RunQfs(const std::string& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
  // The pointers in cargv point into these strings, so argv must not change once they are taken.
  // execv needs the closing null pointer and does not search PATH.
  std::vector<std::string> argv = {QFS_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  // The child leaves through _exit, because a plain exit would run the test program's own exit
  // handlers and flush its copied output buffers a second time. Code 127 means that the
  // redirection or the exec failed, not the tool.
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  // A failed fork or a death by signal leaves rc at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.rc = WEXITSTATUS(status);
  run.out = test_files::ReadFile(outPath);
  run.err = test_files::ReadFile(errPath);
  return run;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The part must not be empty, or
// the search would never move forward.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class QfsLoadCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test_files::MakeTempDir("qfs_load");
    ASSERT_FALSE(m_dir.empty());
    // 5000 + 6 + 3000 + 7000 + 11 bytes.
    test_files::WriteFile(Content("maps/town.bsp"), test_files::PatternBytes(5000, 1));
    test_files::WriteFile(Content("materials/brick.qmt"), "brick body");
    test_files::WriteFile(Content("sound/door.wav"), test_files::PatternBytes(3000, 2));
    test_files::WriteFile(Content("models/crate.mdl"), test_files::PatternBytes(7000, 3));
    test_files::WriteFile(Content("scripts/game.txt"), "hello world");
    // Comments, indented or not, and blank lines must be skipped, and the map stands in the middle
    // of the list, so its place there does not matter. The sound is written with a backslash but
    // is expected back as sound/door.wav.
    test_files::WriteFile(m_dir + "/list.txt",
                          "# the town map\n"
                          "materials/brick.qmt\n"
                          "\n"
                          "maps/town.bsp\n"
                          "sound\\door.wav\n"
                          "   # indented comment\n"
                          "models/crate.mdl\n"
                          "scripts/game.txt\n");
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string Content(const std::string& name) const { return m_dir + "/content/" + name; }

  // A full load succeeds: every type's preloader creates its names, the map ends
  // once, the anonymous job is claimed, the dump and the summary follow.
  void ExpectFullLoad(const ToolRun& run) {
    EXPECT_EQ(run.rc, 0) << run.err;
    EXPECT_NE(run.out.find("Materials: create materials/brick.qmt\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Sounds: create sound/door.wav\n"), std::string::npos);
    EXPECT_NE(run.out.find("Models: create models/crate.mdl\n"), std::string::npos);
    EXPECT_EQ(Count(run.out, "load of 'maps/town.bsp' ended\n"), 1u);
    // A .txt file belongs to none of the typed preloaders, so its job is anonymous and its data
    // has to be claimed; "hello world" is 11 bytes.
    EXPECT_NE(run.out.find("Anonymous: claimed scripts/game.txt (11 bytes)\n"), std::string::npos);
    EXPECT_NE(run.out.find("Materials: purge 1 resource\n"), std::string::npos);
    // The dump: all five jobs in one batch, the high-priority ones first.
    const size_t dump = run.out.find("Queued Loader:\n\n");
    ASSERT_NE(dump, std::string::npos);
    const size_t high = run.out.find("---- FINISH DURING PRELOAD ( HIGH PRIORITY )----\n", dump);
    const size_t normal = run.out.find("---- FINISH BEFORE GAMEPLAY ( NORMAL PRIORITY )----\n", dump);
    ASSERT_NE(high, std::string::npos);
    ASSERT_NE(normal, std::string::npos);
    EXPECT_LT(high, normal);
    // One tag per job: five jobs sharing tag 1 means that a single batch carried them.
    EXPECT_EQ(Count(run.out, " Tag:1 "), 5u);
    EXPECT_GT(run.out.find("crate.mdl", high), high);
    EXPECT_GT(run.out.find("door.wav", normal), normal);  // sounds finish before gameplay
    EXPECT_NE(run.out.find("(Claimed) "), std::string::npos);
    EXPECT_NE(run.out.find("5 Total Jobs\n0 Queued Jobs\n0 Active Jobs\n"), std::string::npos);
    EXPECT_NE(run.out.find("  Total Anonymous Claimed: 11\n"), std::string::npos);
    // The sizes add up as 5000 + 10 + 3000 + 7000 + 11 = 15021.
    EXPECT_NE(run.out.find("5 jobs, 15021 bytes, 0 failed, "), std::string::npos);
    // Everything was gathered before the batch went out: no late jobs.
    EXPECT_EQ(run.err.find("Late Queued Job"), std::string::npos) << run.err;
  }

  std::string m_dir;
};

TEST_F(QfsLoadCommand, LoadsEveryNameFromDirectories) {
  ExpectFullLoad(RunQfs(m_dir, {"--path", "GAME=" + m_dir + "/content", "load", m_dir + "/list.txt"}));
}

TEST_F(QfsLoadCommand, LoadsEveryNameFromAPackedStore) {
  const ToolRun pack = RunQfs(m_dir, {"pack", m_dir + "/content", m_dir + "/store"});
  // The load below mounts the store this run writes, so the test stops here if packing failed.
  ASSERT_EQ(pack.rc, 0) << pack.err;
  ExpectFullLoad(RunQfs(m_dir, {"--path", "GAME=" + m_dir + "/store_dir.qpk", "load", m_dir + "/list.txt", "GAME"}));
}

// Two of the three names do not exist. The third still loads its 7000 bytes and must not be
// mentioned among the errors, so one failed job does not stop the others, yet the exit code
// becomes 1.
TEST_F(QfsLoadCommand, NamesEveryFailedJobAndExitsOne) {
  test_files::WriteFile(m_dir + "/bad.txt", "materials/missing.qmt\nmodels/crate.mdl\nscripts/none.txt\n");
  const ToolRun run = RunQfs(m_dir, {"--path", "GAME=" + m_dir + "/content", "load", m_dir + "/bad.txt"});
  EXPECT_EQ(run.rc, 1);
  EXPECT_NE(run.err.find("qfs load: materials/missing.qmt: not found or cannot be opened (-1)\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("qfs load: scripts/none.txt: not found or cannot be opened (-1)\n"), std::string::npos);
  EXPECT_EQ(run.err.find("crate.mdl"), std::string::npos);
  EXPECT_NE(run.out.find("load of '' ended\n"), std::string::npos);  // no map in the list
  EXPECT_NE(run.out.find("3 jobs, 7000 bytes, 2 failed, "), std::string::npos) << run.out;
}

// The files exist under GAME, but the load asks for OTHER, so each of the five jobs fails with no
// bytes read.
TEST_F(QfsLoadCommand, APathIdWithoutSearchPathsFindsNothing) {
  const ToolRun run = RunQfs(m_dir, {"--path", "GAME=" + m_dir + "/content", "load", m_dir + "/list.txt", "OTHER"});
  EXPECT_EQ(run.rc, 1);
  EXPECT_NE(run.out.find("5 jobs, 0 bytes, 5 failed, "), std::string::npos) << run.out;
}

TEST_F(QfsLoadCommand, UsageAndUnreadableLists) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* err;
  };
  // Wrong argument counts are usage errors and give 2, while a list that cannot be opened gives 1.
  // No search path is given, because the list is opened as an ordinary file.
  const Case cases[] = {
      {{"load"}, 2, "usage: qfs load LIST [PATHID]\n"},
      {{"load", "a", "b", "c"}, 2, "usage: qfs load LIST [PATHID]\n"},
      {{"load", m_dir + "/absent.txt"}, 1, "absent.txt: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunQfs(m_dir, c.args);
    // The rows have 1, 4 and 2 arguments, so the printed count tells which one failed.
    EXPECT_EQ(run.rc, c.rc) << c.args.size();
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// A list with nothing but a comment and a blank line is a successful load, even without a search
// path, and the dump and the summary are still printed.
TEST_F(QfsLoadCommand, AnEmptyListEndsAtOnce) {
  test_files::WriteFile(m_dir + "/empty.txt", "# nothing\n\n");
  const ToolRun run = RunQfs(m_dir, {"load", m_dir + "/empty.txt"});
  EXPECT_EQ(run.rc, 0) << run.err;
  EXPECT_NE(run.out.find("0 Total Jobs\n"), std::string::npos);
  EXPECT_NE(run.out.find("0 jobs, 0 bytes, 0 failed, "), std::string::npos) << run.out;
}

}  // namespace
