// The console-variable reports (main-thread opens, reads from pack files) and the
// fs_debug output of loose opens.
#include <cstdlib>
#include <string>

#include "diagnostics_test_util.h"

namespace {

using diag_test::DiagnosticsTest;

using ReportsThreaded = DiagnosticsTest;

// Sets a console variable or environment variable, makes a report on the main thread or a worker,
// and compares the captured text of one kind. Reports of synchronous opens arrive as warnings,
// pack reads as messages and loose opens as debugger text. The capture is cleared before each
// case, so a case sees just its own lines.
TEST_F(ReportsThreaded, SyncOpensAreReportedOnTheMainThreadOnly) {
  struct Case {
    const char* value;
    bool reports;
  } cases[] = {{"0", false}, {"1", true}, {"2", true}, {"-1", false}};
  for (const Case& c : cases) {
    fs_report_sync_opens.SetFromText(c.value);
    m_capture.Clear();
    CFsDiagnostics::ReportSyncOpen("materials\\a.qmt");
    diag_test::RunOnWorker([] { CFsDiagnostics::ReportSyncOpen("from the worker"); });
    const auto warnings = m_capture.Texts(SpewKind::Warning);
    if (c.reports)
      EXPECT_EQ(warnings, std::vector<std::string>{"Open( materials\\a.qmt )\n"}) << c.value;
    else
      EXPECT_TRUE(warnings.empty()) << c.value;
  }
}

TEST_F(ReportsThreaded, PackReadsFollowTheMonitorMode) {
  // The count is padded with blanks to seven columns and the offset with zeros to sixteen hex
  // digits.
  const std::string line = "Read From Pack: Sync I/O: Requested:     17, Offset:0x0000000123456789, pak01.zip\n";
  struct Case {
    const char* mode;
    bool mainReports;
    bool workerReports;
    bool preload;
  } cases[] = {
      {"0", false, false, false},
      {"1", true, true, true},
      {"2", true, false, false},
  };
  for (const Case& c : cases) {
    fs_monitor_read_from_pack.SetFromText(c.mode);
    EXPECT_EQ(CFsDiagnostics::ReportPreloadReads(), c.preload) << c.mode;
    m_capture.Clear();
    CFsDiagnostics::ReportPackRead(17, 0x123456789LL, "pak01.zip");
    // Taken before the worker reports, so that the later total minus this number is the worker's
    // share: in mode 2 that is 1 - 1 = 0.
    const size_t mainLines = m_capture.Texts(SpewKind::Msg).size();
    diag_test::RunOnWorker([] { CFsDiagnostics::ReportPackRead(17, 0x123456789LL, "pak01.zip"); });
    const auto lines = m_capture.Texts(SpewKind::Msg);
    EXPECT_EQ(mainLines, c.mainReports ? 1u : 0u) << c.mode;
    EXPECT_EQ(lines.size() - mainLines, c.workerReports ? 1u : 0u) << c.mode;
    for (const std::string& text : lines) EXPECT_EQ(text, line);
  }
  // Wide counts and offsets keep their full width.
  fs_monitor_read_from_pack.SetFromText("1");
  m_capture.Clear();
  // Nine digits exceed the seven columns, so the count is printed without padding and without
  // being cut.
  CFsDiagnostics::ReportPackRead(123456789, 0x7fffffffffffffffLL, "big.qpk");
  EXPECT_EQ(
      m_capture.Texts(SpewKind::Msg),
      std::vector<std::string>{"Read From Pack: Sync I/O: Requested:123456789, Offset:0x7fffffffffffffff, big.qpk\n"});
}

using FsDebugOutput = DiagnosticsTest;

TEST_F(FsDebugOutput, LooseOpensGoToTheDebuggerWhileTheVariableIsSet) {
  // This test is the only one that sets fs_debug (and start-up never clears the flag).
  unsetenv("fs_debug");
  Diag().DebugLooseOpen("\\game\\a.txt");
  EXPECT_TRUE(m_capture.Texts(SpewKind::DebugString).empty());

  // The variable is looked up at start-up, so the file system has to be stopped and started again
  // for it to take effect.
  m_fs.Terminate();
  setenv("fs_debug", "", 1);  // any value, even empty
  ASSERT_EQ(m_fs.StartUp(), 1);
  // Removed before the checks: output that still appears shows that the flag was kept from
  // start-up and the environment is not asked again.
  unsetenv("fs_debug");
  EXPECT_TRUE(m_fs.DebugOutputEnabled());
  Diag().DebugLooseOpen("\\game\\materials\\a.qmt");
  EXPECT_EQ(m_capture.Texts(SpewKind::DebugString), std::vector<std::string>{"fs_debug: \\game\\materials\\a.qmt\n"});
}

}  // namespace
