// The operation monitor: "---FS" lines at level 3 and the operation loggers.
#include <atomic>
#include <regex>
#include <string>

#include "diagnostics_test_util.h"

namespace {

using diag_test::DiagnosticsTest;

// Sends file operations through ReportFileOperation and checks its two effects: the "---FS" line,
// which depends on the warning level, and the calls to registered loggers, which do not. The
// recording loggers append to the shared g_calls, which the fixture empties before each test and
// which has no lock. The test with concurrent reports therefore counts in an atomic instead.
// Loggers are registered on the file system, so the fixture takes them off again after each test.
struct LoggerCall {
  std::string fileName;
  std::string detail;
};
std::vector<LoggerCall> g_calls;  // main-thread tests only
void RecordingLogger(const char* fileName, const char* detail) { g_calls.push_back({fileName, detail}); }
void OtherLogger(const char* fileName, const char*) { g_calls.push_back({std::string("other:") + fileName, ""}); }
void ReentrantLogger(const char* fileName, const char*);
void CountingLogger(const char*, const char*);
void NoopLogger(const char*, const char*);

class OperationMonitor : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    CaptureWarnings();
    g_calls.clear();
  }
  void TearDown() override {
    // Each call takes off one registration, and removing a logger that is not registered does
    // nothing. Four rounds cover the two registrations of RecordingLogger, also when a failed
    // ASSERT ended the test before its own removals.
    for (FsOperationLogger_t logger : {&RecordingLogger, &OtherLogger, &ReentrantLogger, &CountingLogger, &NoopLogger})
      for (int i = 0; i < 4; ++i) m_fs.RemoveOperationLogger(logger);
    // Fails if a test registered a logger missing from the list above, or one logger more than
    // four times.
    EXPECT_FALSE(Diag().HasOperationLoggers());
    DiagnosticsTest::TearDown();
  }
};

// "---FS<mark>:  <op> <name> (<seconds with 3 decimals>)\n"
bool IsOperationLine(const std::string& line, const std::string& mark, const std::string& op, const std::string& name) {
  // Puts a backslash before each regex metacharacter, so that the backslashes and dots of a path
  // match literally: "\w\a.txt" becomes "\\w\\a\.txt". The op text is inserted unescaped and must
  // hold no metacharacters.
  const std::string escaped = std::regex_replace(name, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)");
  // Without the escape "[a]" would be a character class matching a bare "a".
  const std::string markEscaped = std::regex_replace(mark, std::regex(R"([\[\]])"), R"(\$&)");
  // The whole line has to match, including the final newline. The time varies from run to run, so
  // just its form is checked: an optional minus sign and exactly three decimals, as in "(0.002)".
  return std::regex_match(
      line, std::regex("---FS" + markEscaped + ":  " + op + " " + escaped + R"( \(-?[0-9]+\.[0-9]{3}\)\n)"));
}

TEST_F(OperationMonitor, LevelThreePrintsOperationsExceptConsoleLog) {
  // The last two rows show that console.log is recognised in either case and inside a longer name:
  // "Console.LOG.old" is left out as well.
  struct Case {
    int level;
    const char* name;
    bool prints;
  } cases[] = {
      {FILESYSTEM_WARNING_REPORTUNCLOSED, "\\game\\materials\\a.qmt", false},
      {FILESYSTEM_WARNING_REPORTUSAGE, "\\game\\materials\\a.qmt", false},
      {FILESYSTEM_WARNING_REPORTALLACCESSES, "\\game\\materials\\a.qmt", true},
      {FILESYSTEM_WARNING_REPORTALLACCESSES_ASYNC, "\\game\\cfg\\x.cfg", true},
      {FILESYSTEM_WARNING_REPORTALLACCESSES, "\\game\\console.log", false},
      {FILESYSTEM_WARNING_REPORTALLACCESSES, "\\game\\logs\\Console.LOG.old", false},
  };
  for (const Case& c : cases) {
    m_capture.Clear();
    m_fs.SetWarningThreshold(static_cast<FsWarningLevel>(c.level));
    Diag().ReportFileOperation("open", c.name, "rb");
    const auto lines = m_capture.WarningTexts();
    if (c.prints) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(IsOperationLine(lines[0], "", "open", c.name)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << " at level " << c.level;
    }
  }
}

TEST_F(OperationMonitor, LoggersGetNameAndDetailEvenWhenNothingPrints) {
  // The level stays at its default, below the one that prints operations, and the first name is
  // the one that is never printed; the logger must see both reports.
  m_fs.AddOperationLogger(&RecordingLogger);
  Diag().ReportFileOperation("open", "\\game\\console.log", "wb");
  Diag().ReportFileOperation("filetime", "\\game\\a.txt", "");
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].fileName, "\\game\\console.log");
  EXPECT_EQ(g_calls[0].detail, "wb");
  EXPECT_EQ(g_calls[1].fileName, "\\game\\a.txt");
  EXPECT_EQ(g_calls[1].detail, "");
  EXPECT_TRUE(m_capture.WarningTexts().empty());
}

TEST_F(OperationMonitor, DuplicateRegistrationsAreCalledOncePerRegistration) {
  EXPECT_FALSE(Diag().HasOperationLoggers());
  m_fs.AddOperationLogger(&RecordingLogger);
  m_fs.AddOperationLogger(&OtherLogger);
  m_fs.AddOperationLogger(&RecordingLogger);
  Diag().ReportFileOperation("open", "a", "rb");
  ASSERT_EQ(g_calls.size(), 3u);  // in registration order
  EXPECT_EQ(g_calls[0].fileName, "a");
  EXPECT_EQ(g_calls[1].fileName, "other:a");
  EXPECT_EQ(g_calls[2].fileName, "a");

  g_calls.clear();
  // The list was Recording, Other, Recording. Taking off the first entry leaves Other, Recording,
  // which is why "other:b" now comes before "b".
  m_fs.RemoveOperationLogger(&RecordingLogger);  // the first occurrence only
  Diag().ReportFileOperation("open", "b", "rb");
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].fileName, "other:b");
  EXPECT_EQ(g_calls[1].fileName, "b");

  g_calls.clear();
  m_fs.RemoveOperationLogger(&RecordingLogger);
  m_fs.RemoveOperationLogger(&RecordingLogger);  // not registered: no effect
  m_fs.AddOperationLogger(nullptr);              // ignored
  Diag().ReportFileOperation("open", "c", "rb");
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].fileName, "other:c");
}

// A logger that itself causes a report (the monitor lock is re-entered) and then
// removes itself while the loggers are being called.
int g_reentries = 0;
void ReentrantLogger(const char* fileName, const char*) {
  g_calls.push_back({fileName, ""});
  // Only the first entry reports again; without the count each nested report would call this
  // logger once more without end.
  if (++g_reentries == 1) g_pBaseFileSystem->Diagnostics().ReportFileOperation("open", "inner", "");
  // Reached first by the inner call, which removes the registration. The outer call gets here
  // afterwards and finds nothing left to remove.
  g_pBaseFileSystem->RemoveOperationLogger(&ReentrantLogger);
}

TEST_F(OperationMonitor, LoggerMayReportAndRemoveItself) {
  g_reentries = 0;
  m_fs.AddOperationLogger(&ReentrantLogger);
  m_fs.AddOperationLogger(&RecordingLogger);
  // ReentrantLogger sits at position 0 and RecordingLogger at 1. After the removal RecordingLogger
  // is at 0 while both walks go on at 1, which is now the end.
  Diag().ReportFileOperation("open", "outer", "");
  // outer: Reentrant reports inner, where it removes itself; a removal during a
  // walk lets the walks go on from the same position, so RecordingLogger (now
  // first) is not reached by either of them.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].fileName, "outer");
  EXPECT_EQ(g_calls[1].fileName, "inner");
  g_calls.clear();
  Diag().ReportFileOperation("open", "after", "");
  ASSERT_EQ(g_calls.size(), 1u);  // only RecordingLogger is left
  EXPECT_EQ(g_calls[0].fileName, "after");
}

using OperationMonitorThreaded = OperationMonitor;

// Relaxed additions are enough, because the total is read after the threads are joined, and the
// joins supply the ordering.
std::atomic<int> g_threadedCalls{0};
void CountingLogger(const char*, const char*) { g_threadedCalls.fetch_add(1, std::memory_order_relaxed); }
void NoopLogger(const char*, const char*) {}

TEST_F(OperationMonitorThreaded, WorkerLinesCarryTheThreadMark) {
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  // The expected order, worker line first, needs RunOnWorker to return after the report has been
  // made.
  diag_test::RunOnWorker([this] { Diag().ReportFileOperation("open", "\\w\\a.txt", "rb"); });
  Diag().ReportFileOperation("open", "\\m\\b.txt", "rb");
  const auto lines = m_capture.WarningTexts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsOperationLine(lines[0], "[a]", "open", "\\w\\a.txt")) << lines[0];
  EXPECT_TRUE(IsOperationLine(lines[1], "", "open", "\\m\\b.txt")) << lines[1];
}

TEST_F(OperationMonitorThreaded, ConcurrentReportsReachEveryLogger) {
  g_threadedCalls = 0;
  m_fs.AddOperationLogger(&CountingLogger);
  constexpr int kThreads = 4;
  constexpr int kReports = 200;
  ThreadHandle_t threads[kThreads];
  for (ThreadHandle_t& thread : threads) {
    // The thread function captures nothing, so it reaches the file system through the global
    // pointer.
    thread = CreateSimpleThread(
        [](void*) -> unsigned {
          for (int i = 0; i < kReports; ++i) g_pBaseFileSystem->Diagnostics().ReportFileOperation("open", "x", "");
          return 0;
        },
        nullptr);
    ASSERT_NE(thread, nullptr);
  }
  // Registration changes while the workers report.
  for (int i = 0; i < 50; ++i) {
    // NoopLogger is added behind CountingLogger, so its removal does not shift CountingLogger's
    // position under a running walk. That keeps the expected count exact.
    m_fs.AddOperationLogger(&NoopLogger);
    m_fs.RemoveOperationLogger(&NoopLogger);
  }
  for (ThreadHandle_t thread : threads) {
    EXPECT_TRUE(ThreadJoin(thread));
    ReleaseThreadHandle(thread);
  }
  // 4 threads with 200 reports each give 800 calls; a lost or doubled call changes the sum.
  EXPECT_EQ(g_threadedCalls.load(), kThreads * kReports);
  m_fs.RemoveOperationLogger(&CountingLogger);
}

}  // namespace
