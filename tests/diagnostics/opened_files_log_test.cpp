// The opened-files log decides once per process whether it is on, and each
// process starts the file afresh. Every scenario therefore runs in a child process
// of its own; the parent never writes to the log itself, so each child starts
// undecided, and the parent checks what the children left on disk.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "diagnostics_test_util.h"

namespace {

using diag_test::DirectoryScope;
using diag_test::ReadText;

// Runs body in a child process with the working directory dir; the child's exit
// status is body's result (0 success).
int RunInChild(const std::string& dir, const std::function<int()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(90);
    _exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OpenedFilesLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_dir.Dir().empty()); }
  std::string LogPath() const { return m_dir.Dir() + "/opened_files.txt"; }
  DirectoryScope m_dir;
};

TEST_F(OpenedFilesLog, WithoutTheSwitchNoFileIsEverCreated) {
  const int result = RunInChild(m_dir.Dir(), [] {
    CommandLine_Rung0()->RemoveParm("-log_opened_files");
    CFsDiagnostics::LogOpenedFile(kOpenedFileLoose, "a.txt", "\\game\\a.txt");
    // Decided at the first call: the switch appearing later changes nothing.
    CommandLine_Rung0()->AppendParm("-log_opened_files", nullptr);
    CFsDiagnostics::LogOpenedFile(kOpenedFileFailed, "b.txt", "");
    return 0;
  });
  ASSERT_EQ(result, 0);
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(OpenedFilesLog, EachProcessStartsTheFileAfresh) {
  diag_test::WriteText(LogPath(), "left by an earlier run\n");
  auto firstRun = [] {
    CommandLine_Rung0()->AppendParm("-log_opened_files", nullptr);
    CFsDiagnostics::LogOpenedFile(kOpenedFileLoose, "materials\\a.qmt", "\\game\\materials\\a.qmt");
    CFsDiagnostics::LogOpenedFile(kOpenedFilePacked, "sound\\b.wav", "pak01");
    CFsDiagnostics::LogOpenedFile(kOpenedFileFailed, "missing.txt", "");
    CFsDiagnostics::LogOpenedFile(kOpenedFileFailed, nullptr, nullptr);
    return 0;
  };
  ASSERT_EQ(RunInChild(m_dir.Dir(), firstRun), 0);
  EXPECT_EQ(ReadText(LogPath()),
            "Loose, materials\\a.qmt, \\game\\materials\\a.qmt\n"
            "QPK, sound\\b.wav, pak01\n"
            "[Failed], missing.txt, \n"
            "[Failed], , \n");

  auto secondRun = [] {
    CommandLine_Rung0()->AppendParm("-log_opened_files", nullptr);
    CFsDiagnostics::LogOpenedFile(kOpenedFileLoose, "c.txt", "\\game\\c.txt");
    return 0;
  };
  ASSERT_EQ(RunInChild(m_dir.Dir(), secondRun), 0);
  EXPECT_EQ(ReadText(LogPath()), "Loose, c.txt, \\game\\c.txt\n");
}

// An absolute name opened as a loose file logs a "Loose" line like a directory
// entry's file does: the requested name and the full name.
TEST_F(OpenedFilesLog, AbsoluteLooseOpensAreLogged) {
  const std::string dir = m_dir.Dir();
  diag_test::WriteText(dir + "/abs.txt", "x");
  const int result = RunInChild(dir, [dir] {
    CommandLine_Rung0()->AppendParm("-log_opened_files", nullptr);
    CFileSystem_Stdio& fs = TheFileSystem();
    fs.StartUp();
    FsFileHandle_t file = fs.Open((dir + "/abs.txt").c_str(), "rb", nullptr);
    if (!file) return 2;
    fs.Close(file);
    fs.Terminate();
    return 0;
  });
  ASSERT_EQ(result, 0);
  std::string full = dir + "/abs.txt";
  for (char& c : full) c = c == '/' ? '\\' : c;
  EXPECT_EQ(ReadText(LogPath()), "Loose, " + full + ", " + full + "\n");
}

TEST_F(OpenedFilesLog, LineIsSkippedWhileTheFileCannotBeOpened) {
  // A directory in the file's place makes every open fail; once it is gone, the
  // next line still starts the file afresh (no earlier line was written).
  std::filesystem::create_directory(LogPath());
  const std::string logPath = LogPath();
  const int result = RunInChild(m_dir.Dir(), [logPath] {
    CommandLine_Rung0()->AppendParm("-log_opened_files", nullptr);
    CFsDiagnostics::LogOpenedFile(kOpenedFileLoose, "skipped.txt", "\\skipped.txt");
    std::error_code ec;
    std::filesystem::remove(logPath, ec);
    if (ec) return 2;
    diag_test::WriteText(logPath, "stale\n");
    CFsDiagnostics::LogOpenedFile(kOpenedFileLoose, "kept.txt", "\\kept.txt");
    return 0;
  });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(ReadText(LogPath()), "Loose, kept.txt, \\kept.txt\n");
}

}  // namespace
