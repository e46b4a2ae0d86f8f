// The "-fs_log" batch: head at start-up, mkdir and copy lines for files under the
// current directory, tail (and the "-fs_logbins" block) at termination.
#include <cctype>
#include <cstring>
#include <string>

#include "diagnostics_test_util.h"

namespace {

using diag_test::DirectoryScope;
using diag_test::ReadText;
using diag_test::SystemForm;

// Expected batches are built as kHeadStart, an optional "set fs_target" line, kHeadEnd, any mkdir,
// copy or binary lines, then kTail. The tests compare the whole file, so order and spacing count.
const char kHeadStart[] = "@echo off\nsetlocal\n";
// The check comes after the optional set line, so a batch without that line still runs if the
// environment supplies fs_target.
const char kHeadEnd[] = "if \"%fs_target%\" == \"\" goto error\n@echo on\n";
// "goto done" keeps a successful run from falling into the error block.
const char kTail[] =
    "goto done\n"
    ":error\n"
    "echo !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\"\n"
    "echo ERROR: must set fs_target=targetpath (ie. \"set fs_target=u:\\destdir\")!\n"
    "echo !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\"\n"
    ":done\n";

// Runs with its own working directory; start-up is up to each test, because the
// switches are read there.
class FsLogBatch : public ::testing::Test {
 protected:
  // With an empty directory name, BatchPath() would become "/copy.bat" at the file system root, so
  // the test stops here.
  void SetUp() override { ASSERT_FALSE(m_cwd.Dir().empty()); }
  void TearDown() override {
    // Runs even after a test's own Terminate, so a repeated call has to be harmless; the last test
    // relies on it to end its second start-up.
    m_fs.Terminate();
    // The command line outlives the fixture, so a switch left on it would reach the next test's
    // StartUp.
    for (const char* parm : {"-fs_log", "-fs_target", "-fs_logbins"}) CommandLine_Rung0()->RemoveParm(parm);
  }
  std::string BatchPath() const { return m_cwd.Dir() + "/copy.bat"; }
  // The current directory as the file system writes full paths under it.
  std::string Cwd() const { return SystemForm(m_cwd.Dir()); }

  CFileSystem_Stdio& m_fs = TheFileSystem();
  // Destroyed only after TearDown, so the file system has terminated before the directory is
  // removed.
  DirectoryScope m_cwd;
};

TEST_F(FsLogBatch, HeadNamesTheTargetOnlyWhenGiven) {
  struct Case {
    const char* target;  // null: no -fs_target; "" : -fs_target followed by another switch
    const char* setLine;
  } cases[] = {
      {"u:\\destdir", "set fs_target=\"u:\\destdir\"\n"},
      {nullptr, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    CommandLine_Rung0()->AppendParm("-fs_log", BatchPath().c_str());
    // The "" case passes a null value, so the argument after -fs_target is the -fs_logbins
    // appended next; a switch must not be taken as the target, and no set line is expected.
    if (c.target) CommandLine_Rung0()->AppendParm("-fs_target", *c.target ? c.target : nullptr);
    if (c.target && !*c.target) CommandLine_Rung0()->AppendParm("-fs_logbins", nullptr);
    ASSERT_EQ(m_fs.StartUp(), 1);
    // Has to go before Terminate, which would otherwise write the binary block ahead of the tail.
    CommandLine_Rung0()->RemoveParm("-fs_logbins");
    m_fs.Terminate();
    EXPECT_EQ(ReadText(BatchPath()), std::string(kHeadStart) + c.setLine + kHeadEnd + kTail)
        << (c.target ? c.target : "(none)");
    CommandLine_Rung0()->RemoveParm("-fs_log");
    CommandLine_Rung0()->RemoveParm("-fs_target");
  }
}

TEST_F(FsLogBatch, FilesUnderTheCurrentDirectoryGetMkdirAndCopyLines) {
  CommandLine_Rung0()->AppendParm("-fs_log", BatchPath().c_str());
  CommandLine_Rung0()->AppendParm("-fs_target", "u:\\dest");
  ASSERT_EQ(m_fs.StartUp(), 1);
  CFsDiagnostics& diag = m_fs.Diagnostics();
  EXPECT_TRUE(diag.BatchLogOpen());

  // Lower case, as search-path texts are stored: the prefix compares without case.
  std::string lowered = Cwd();
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::string inSub = lowered + "\\materials\\brick.qmt";
  const std::string atTop = Cwd() + "\\gameinfo.txt";
  const std::string module = Cwd() + "/bin/client.so";  // either separator
  diag.LogLooseFile(inSub.c_str());
  diag.LogLooseFile("\\elsewhere\\file.txt");             // outside: nothing
  // With a current directory of \tmp\a this is \tmp\asibling\x.txt: the prefix matches, but no
  // separator follows it, so no line is expected.
  diag.LogLooseFile((Cwd() + "sibling\\x.txt").c_str());  // a sibling sharing the prefix
  diag.LogModuleLoad("bin\\relative.so");                 // relative: nothing
  diag.LogLooseFile(atTop.c_str());
  diag.LogModuleLoad(module.c_str());
  diag.LogLooseFile(nullptr);
  m_fs.Terminate();
  EXPECT_FALSE(diag.BatchLogOpen());

  std::string expected = std::string(kHeadStart) + "set fs_target=\"u:\\dest\"\n" + kHeadEnd;
  // Only the part after the current directory moves to the target: \materials\brick.qmt gives the
  // directory \materials, while the copy source keeps the caller's lower-case spelling.
  expected += "mkdir \"%fs_target%\\materials\"\n";
  expected += "copy \"" + inSub + "\" \"%fs_target%\\materials\\brick.qmt\"\n";
  // A file directly in the current directory has no subdirectory, so the target itself is created.
  expected += "mkdir \"%fs_target%\"\n";
  expected += "copy \"" + atTop + "\" \"%fs_target%\\gameinfo.txt\"\n";
  expected += "mkdir \"%fs_target%\\bin\"\n";
  // The separator after the prefix becomes a backslash, but later ones stay as passed, hence
  // \bin/client.so.
  expected += "copy \"" + module + "\" \"%fs_target%\\bin/client.so\"\n";
  expected += kTail;
  EXPECT_EQ(ReadText(BatchPath()), expected);
}

TEST_F(FsLogBatch, LogBinsAddsTheBinaryBlockBeforeTheTail) {
  CommandLine_Rung0()->AppendParm("-fs_log", BatchPath().c_str());
  CommandLine_Rung0()->AppendParm("-fs_logbins", nullptr);
  ASSERT_EQ(m_fs.StartUp(), 1);
  m_fs.Terminate();
  const std::string expected = std::string(kHeadStart) + kHeadEnd + "set binsrc=\"" + Cwd() + "\"\n" +
                               "mkdir \"%fs_target%\"\n"
                               "mkdir \"%fs_target%\\bin\"\n"
                               "copy \"%binsrc%\\bin\\filesystem_stdio.so\" \"%fs_target%\\bin\\filesystem_stdio.so\"\n"
                               "copy \"%binsrc%\\bin\\librung0.so\" \"%fs_target%\\bin\\librung0.so\"\n"
                               "copy \"%binsrc%\\bin\\libqstdlib.so\" \"%fs_target%\\bin\\libqstdlib.so\"\n"
                               "copy \"%binsrc%\\bin\\qfs\" \"%fs_target%\\bin\\qfs\"\n" +
                               kTail;
  EXPECT_EQ(ReadText(BatchPath()), expected);
}

TEST_F(FsLogBatch, StartUpFailsWhenTheBatchCannotBeCreated) {
  const std::string missing = m_cwd.Dir() + "/no/such/dir/copy.bat";
  CommandLine_Rung0()->AppendParm("-fs_log", missing.c_str());
  EXPECT_EQ(m_fs.StartUp(), 0);
  EXPECT_FALSE(m_fs.Diagnostics().BatchLogOpen());
  m_fs.Diagnostics().LogLooseFile((Cwd() + "\\a.txt").c_str());  // nothing to write to
  m_fs.Terminate();
  // The failed start-up must not have created the missing parent directories either.
  EXPECT_FALSE(std::filesystem::exists(m_cwd.Dir() + "/no"));

  // Without the switch nothing is opened and start-up succeeds.
  CommandLine_Rung0()->RemoveParm("-fs_log");
  // The same singleton has to start normally after a failed attempt.
  EXPECT_EQ(m_fs.StartUp(), 1);
  EXPECT_FALSE(m_fs.Diagnostics().BatchLogOpen());
}

}  // namespace
