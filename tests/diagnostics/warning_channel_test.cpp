// The leveled warning channel: thresholds, the output it writes to, the thread
// filter of "fs_warning_mode", and the statistics block.
#include <string>

#include "diagnostics_test_util.h"

namespace {

using diag_test::Capture;
using diag_test::DiagnosticsTest;

using WarningChannel = DiagnosticsTest;

// Prints through PrintFsWarning and checks who receives the text: the level is compared with the
// threshold, fs_warning_mode filters by calling thread, and what passes goes to the installed
// output or, without one, to the debugger. Tests that read WarningTexts call CaptureWarnings first
// to install that output. The last test covers the I/O counters, which are independent of the
// channel.
TEST_F(WarningChannel, DefaultLevelPrintsMisuseButNotOperations) {
  CaptureWarnings();
  EXPECT_EQ(m_fs.GetWarningThreshold(), FILESYSTEM_WARNING_REPORTUNCLOSED);
  m_fs.PrintFsWarning(FILESYSTEM_WARNING, "FS:  Tried to Read NULL file handle!\n");
  m_fs.PrintFsWarning(FILESYSTEM_WARNING_REPORTUNCLOSED, "at the level %d\n", 1);
  m_fs.PrintFsWarning(FILESYSTEM_WARNING_REPORTALLACCESSES, "operation %d\n", 3);
  EXPECT_EQ(m_capture.WarningTexts(),
            (std::vector<std::string>{"FS:  Tried to Read NULL file handle!\n", "at the level 1\n"}));
}

TEST_F(WarningChannel, ThresholdDecidesEachLevel) {
  CaptureWarnings();
  // A text prints when its level is not above the threshold: at REPORTALLACCESSES level 3 passes
  // and 4 does not. Level -1 passes even the lowest threshold tried here, which already drops
  // level 0.
  struct Case {
    FsWarningLevel threshold;
    int level;
    bool prints;
  } cases[] = {
      {FILESYSTEM_WARNING, -1, true},
      {FILESYSTEM_WARNING, 0, false},
      {FILESYSTEM_WARNING_QUIET, -1, true},
      {FILESYSTEM_WARNING_REPORTALLACCESSES, 3, true},
      {FILESYSTEM_WARNING_REPORTALLACCESSES, 4, false},
      {FILESYSTEM_WARNING_REPORTALLACCESSES_ASYNC, 6, true},
  };
  for (const Case& c : cases) {
    m_capture.Clear();
    m_fs.SetWarningThreshold(c.threshold);
    EXPECT_EQ(m_fs.GetWarningThreshold(), c.threshold);
    m_fs.PrintFsWarning(c.level, "x");
    EXPECT_EQ(m_capture.WarningTexts().size(), c.prints ? 1u : 0u) << c.threshold << " " << c.level;
  }
}

TEST_F(WarningChannel, OutputReceivesTheTextInsteadOfTheDebugger) {
  CaptureWarnings();
  ::testing::internal::CaptureStdout();
  // Besides the installed output, the text is also expected on standard output.
  m_fs.PrintFsWarning(FILESYSTEM_WARNING, "Unable to remove %s!\n", "a.txt");
  // Pushes out text still held in the stdio buffer before the captured stream is read.
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to remove a.txt!\n");
  EXPECT_EQ(m_capture.WarningTexts(), std::vector<std::string>{"Unable to remove a.txt!\n"});
  EXPECT_TRUE(m_capture.Texts(SpewKind::DebugString).empty());

  // Without an output the debugger gets it.
  m_fs.SetWarningOutput(nullptr);
  m_capture.Clear();
  m_fs.PrintFsWarning(FILESYSTEM_WARNING, "to the debugger\n");
  EXPECT_EQ(m_capture.Texts(SpewKind::DebugString), std::vector<std::string>{"to the debugger\n"});
  EXPECT_TRUE(m_capture.WarningTexts().empty());
}

TEST_F(WarningChannel, LongTextIsCutAt4096Characters) {
  CaptureWarnings();
  const std::string longText(5000, 'w');
  m_fs.PrintFsWarning(FILESYSTEM_WARNING, "%s", longText.c_str());
  ASSERT_EQ(m_capture.WarningTexts().size(), 1u);
  // The limit of 4096 includes the terminating zero, so 4095 of the 5000 characters arrive.
  EXPECT_EQ(m_capture.WarningTexts()[0], std::string(4095, 'w'));
}

using WarningModeThreaded = DiagnosticsTest;

TEST_F(WarningModeThreaded, ModeChoosesTheThreadsThatPrint) {
  CaptureWarnings();
  // Modes 1 and 2 select one side each, the main thread or the workers; 0 and 3 let both print.
  struct Case {
    const char* mode;
    bool mainPrints;
    bool workerPrints;
  } cases[] = {
      {"0", true, true},
      {"1", true, false},
      {"2", false, true},
      {"3", true, true},
  };
  for (const Case& c : cases) {
    fs_warning_mode.SetFromText(c.mode);
    m_capture.Clear();
    m_fs.PrintFsWarning(FILESYSTEM_WARNING, "main\n");
    diag_test::RunOnWorker([this] { m_fs.PrintFsWarning(FILESYSTEM_WARNING, "worker\n"); });
    std::vector<std::string> expected;
    if (c.mainPrints) expected.push_back("main\n");
    if (c.workerPrints) expected.push_back("worker\n");
    EXPECT_EQ(m_capture.WarningTexts(), expected) << "fs_warning_mode " << c.mode;
    // Text from a thread that is filtered out is dropped and does not fall back to the debugger.
    EXPECT_TRUE(m_capture.Texts(SpewKind::DebugString).empty());
  }
}

using IoStatistics = DiagnosticsTest;

TEST_F(IoStatistics, AdditionsGoToTheLow32BitHalves) {
  const FsIoStatistics_t* stats = m_fs.GetIoStatistics();
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats, m_fs.GetIoStatistics());
  // A copy, because stats points at the live block. Comparing against it lets the test work with
  // whatever earlier activity has already counted.
  const FsIoStatistics_t before = *stats;

  m_fs.AddIoStatistics(1, 100);
  EXPECT_EQ(stats->reads - before.reads, 1u);
  EXPECT_EQ(stats->bytesRead - before.bytesRead, 100u);

  // The low half wraps without carrying into the high half.
  m_fs.AddIoStatistics(0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(stats->reads >> 32, before.reads >> 32);
  EXPECT_EQ(static_cast<uint32_t>(stats->reads), static_cast<uint32_t>(before.reads));
  EXPECT_EQ(static_cast<uint32_t>(stats->bytesRead), static_cast<uint32_t>(before.bytesRead + 99));
  EXPECT_EQ(stats->bytesRead >> 32, before.bytesRead >> 32);
  EXPECT_EQ(stats->reserved, 0u);
}

}  // namespace
