// The open-backend-file registry: close, read and write reports and the
// unknown-pointer messages. Backend files are opaque to it, so plain addresses
// stand in for them.
#include <regex>
#include <string>
#include <vector>

#include "diagnostics_test_util.h"

namespace {

using diag_test::DiagnosticsTest;
using diag_test::PointerText;

char g_fileObjects[8];
CStdFilesystemFile* FakeFile(int i) { return reinterpret_cast<CStdFilesystemFile*>(&g_fileObjects[i]); }

class OpenFileRegistry : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    CaptureWarnings();
  }
  // Removes what a test left registered, silently.
  void TearDown() override {
    m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTUNCLOSED);
    for (int i = 0; i < 8; ++i) Diag().UnregisterOpenFile(FakeFile(i));
    DiagnosticsTest::TearDown();
  }
  // Text up to the clock of a "... (%.3f)\n" line; "" when the clock is missing.
  static std::string WithoutClock(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(([\s\S]*) \(-?[0-9]+\.[0-9]{3}\)\n)"))) return "";
    return m[1];
  }
};

TEST_F(OpenFileRegistry, OpenAndCloseReportsAtLevelThree) {
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  Diag().RegisterOpenFile(FakeFile(0), "\\game\\a.txt", "rb");
  Diag().RegisterOpenFile(FakeFile(1), "\\game\\b.txt", "wb");
  Diag().UnregisterOpenFile(FakeFile(0));  // two registered, this one included
  Diag().UnregisterOpenFile(FakeFile(1));
  const auto lines = m_capture.WarningTexts();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(WithoutClock(lines[0]), "---FS:  open \\game\\a.txt");
  EXPECT_EQ(WithoutClock(lines[1]), "---FS:  open \\game\\b.txt");
  EXPECT_EQ(WithoutClock(lines[2]), "---FS:  close \\game\\a.txt " + PointerText(FakeFile(0)) + " 2");
  EXPECT_EQ(WithoutClock(lines[3]), "---FS:  close \\game\\b.txt " + PointerText(FakeFile(1)) + " 1");
}

// An opener that knows the name's length passes it; the entry is the same as
// when the registry measures the name, a name too long for it cut alike.
TEST_F(OpenFileRegistry, AKnownNameLengthRecordsWhatAMeasuredOneWould) {
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  const std::string shortName = "\\game\\d.txt";
  const std::string longName = "\\game\\" + std::string(700, 'x') + ".txt";
  Diag().RegisterOpenFile(FakeFile(3), shortName.c_str(), "rb", shortName.size());
  Diag().RegisterOpenFile(FakeFile(4), longName.c_str(), "rb", longName.size());
  Diag().RegisterOpenFile(FakeFile(6), longName.c_str(), "rb");
  m_capture.Clear();
  Diag().UnregisterOpenFile(FakeFile(3));
  Diag().UnregisterOpenFile(FakeFile(4));
  Diag().UnregisterOpenFile(FakeFile(6));
  const auto lines = m_capture.WarningTexts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(WithoutClock(lines[0]), "---FS:  close " + shortName + " " + PointerText(FakeFile(3)) + " 3");
  const std::string known = WithoutClock(lines[1]), measured = WithoutClock(lines[2]);
  const std::string knownTail = " " + PointerText(FakeFile(4)) + " 2", measuredTail = " " + PointerText(FakeFile(6)) + " 1";
  ASSERT_GT(known.size(), knownTail.size());
  ASSERT_GT(measured.size(), measuredTail.size());
  EXPECT_EQ(known.substr(known.size() - knownTail.size()), knownTail);
  EXPECT_EQ(measured.substr(measured.size() - measuredTail.size()), measuredTail);
  const std::string knownPath = known.substr(0, known.size() - knownTail.size());
  EXPECT_EQ(knownPath, measured.substr(0, measured.size() - measuredTail.size()));
  EXPECT_LT(knownPath.size(), longName.size());  // cut to the entry's room
  EXPECT_EQ(longName.compare(0, knownPath.size() - 14, knownPath, 14, std::string::npos), 0);
}

TEST_F(OpenFileRegistry, CloseOfUnknownPointerIsReportedAtLevelThreeOnly) {
  struct Case {
    FsWarningLevel level;
    bool prints;
  } cases[] = {{FILESYSTEM_WARNING_REPORTUSAGE, false}, {FILESYSTEM_WARNING_REPORTALLACCESSES, true}};
  for (const Case& c : cases) {
    m_capture.Clear();
    m_fs.SetWarningThreshold(c.level);
    Diag().UnregisterOpenFile(FakeFile(5));
    if (c.prints)
      EXPECT_EQ(m_capture.WarningTexts(),
                std::vector<std::string>{"Tried to close unknown file pointer " + PointerText(FakeFile(5)) + "\n"});
    else
      EXPECT_TRUE(m_capture.WarningTexts().empty());
  }
  // A file closed twice is unknown the second time.
  Diag().RegisterOpenFile(FakeFile(2), "\\game\\c.txt", "rb");
  Diag().UnregisterOpenFile(FakeFile(2));
  m_capture.Clear();
  Diag().UnregisterOpenFile(FakeFile(2));
  EXPECT_EQ(m_capture.WarningTexts(),
            std::vector<std::string>{"Tried to close unknown file pointer " + PointerText(FakeFile(2)) + "\n"});
}

TEST_F(OpenFileRegistry, ConsoleLogAndMissingPathsInCloseReports) {
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  Diag().RegisterOpenFile(FakeFile(0), "\\game\\CONSOLE.log", "a");
  Diag().RegisterOpenFile(FakeFile(1), nullptr, "rb");
  m_capture.Clear();
  Diag().UnregisterOpenFile(FakeFile(0));
  EXPECT_TRUE(m_capture.WarningTexts().empty());
  Diag().UnregisterOpenFile(FakeFile(1));
  const auto lines = m_capture.WarningTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutClock(lines[0]), "---FS:  close ??? " + PointerText(FakeFile(1)) + " 1");
}

TEST_F(OpenFileRegistry, FilesOpenedBeforeTheLevelRoseAreReportedWithTheirPaths) {
  // Registered quietly, closed after the level rose; spread over the registry's
  // shards, in an order other than the opens'.
  for (int i = 0; i < 8; ++i) Diag().RegisterOpenFile(FakeFile(i), ("\\game\\f" + std::to_string(i)).c_str(), "rb");
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  m_capture.Clear();
  for (int i : {5, 0, 7, 3, 1, 6, 2, 4}) Diag().UnregisterOpenFile(FakeFile(i));
  const auto lines = m_capture.WarningTexts();
  ASSERT_EQ(lines.size(), 8u);
  int left = 8;  // registered files, the closing one included
  int n = 0;
  for (int i : {5, 0, 7, 3, 1, 6, 2, 4}) {
    EXPECT_EQ(WithoutClock(lines[static_cast<size_t>(n++)]),
              "---FS:  close \\game\\f" + std::to_string(i) + " " + PointerText(FakeFile(i)) + " " +
                  std::to_string(left--));
  }
}

// Quiet closes drop their records too (moving others within a shard): files
// closed before the level rose are unknown after it, and the rest keep their
// paths and are counted without them.
TEST_F(OpenFileRegistry, QuietClosesLeaveOnlyTheOpenFilesToReport) {
  for (int i = 0; i < 8; ++i) Diag().RegisterOpenFile(FakeFile(i), ("\\game\\q" + std::to_string(i)).c_str(), "rb");
  for (int i : {0, 6, 3}) Diag().UnregisterOpenFile(FakeFile(i));
  EXPECT_TRUE(m_capture.WarningTexts().empty());
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  std::vector<std::string> expected;
  int left = 5;
  for (int i : {7, 1, 4, 2, 5}) {
    Diag().UnregisterOpenFile(FakeFile(i));
    expected.push_back("---FS:  close \\game\\q" + std::to_string(i) + " " + PointerText(FakeFile(i)) + " " +
                       std::to_string(left--));
  }
  Diag().UnregisterOpenFile(FakeFile(6));
  const auto lines = m_capture.WarningTexts();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t n = 0; n < expected.size(); ++n) EXPECT_EQ(WithoutClock(lines[n]), expected[n]);
  EXPECT_EQ(lines[5], "Tried to close unknown file pointer " + PointerText(FakeFile(6)) + "\n");
}

TEST_F(OpenFileRegistry, ReadReportsFromLevelFourAndWriteReportsFromLevelFive) {
  Diag().RegisterOpenFile(FakeFile(0), "\\game\\data.bin", "rb+");
  const std::string known = PointerText(FakeFile(0));
  const std::string unknown = PointerText(FakeFile(7));
  struct Case {
    FsWarningLevel level;
    size_t readLines;   // known + unknown read
    size_t writeLines;  // known + unknown write
  } cases[] = {
      {FILESYSTEM_WARNING_REPORTALLACCESSES, 0, 0},
      {FILESYSTEM_WARNING_REPORTALLACCESSES_READ, 2, 0},
      {FILESYSTEM_WARNING_REPORTALLACCESSES_READWRITE, 2, 2},
  };
  for (const Case& c : cases) {
    m_fs.SetWarningThreshold(c.level);
    m_capture.Clear();
    Diag().ReportRead(FakeFile(0), 64);
    Diag().ReportRead(FakeFile(7), 8);
    const auto reads = m_capture.WarningTexts();
    ASSERT_EQ(reads.size(), c.readLines) << c.level;
    if (c.readLines) {
      EXPECT_EQ(WithoutClock(reads[0]), "---FS:  read \\game\\data.bin 64 " + known);
      EXPECT_EQ(reads[1], "Tried to read 8 bytes from unknown file pointer " + unknown + "\n");
    }
    m_capture.Clear();
    Diag().ReportWrite(FakeFile(0), 32);
    Diag().ReportWrite(FakeFile(7), 4);
    const auto writes = m_capture.WarningTexts();
    ASSERT_EQ(writes.size(), c.writeLines) << c.level;
    if (c.writeLines) {
      EXPECT_EQ(writes[0], "---FS:  write \\game\\data.bin 32 " + known + "\n");
      EXPECT_EQ(writes[1], "Tried to write 4 bytes from unknown file pointer " + unknown + "\n");
    }
  }
}

using OpenFileRegistryThreaded = OpenFileRegistry;

// Runs work(index) on `count` threads at once and waits for them all.
void RunWorkers(int count, unsigned (*work)(void*)) {
  std::vector<ThreadHandle_t> threads;
  for (int t = 0; t < count; ++t) {
    threads.push_back(CreateSimpleThread(work, reinterpret_cast<void*>(static_cast<intptr_t>(t))));
    ASSERT_NE(threads.back(), nullptr);
  }
  for (ThreadHandle_t thread : threads) {
    EXPECT_TRUE(ThreadJoin(thread));
    ReleaseThreadHandle(thread);
  }
}

// Workers open, read and close their own files at once; every close finds its file.
TEST_F(OpenFileRegistryThreaded, ConcurrentOpensAndClosesKeepTheirPaths) {
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES_READ);
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  RunWorkers(kThreads, [](void* param) -> unsigned {
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(param));
    const std::string path = "\\worker\\" + std::to_string(index) + ".bin";
    CFsDiagnostics& diag = g_pBaseFileSystem->Diagnostics();
    for (int i = 0; i < kRounds; ++i) {
      diag.RegisterOpenFile(FakeFile(index), path.c_str(), "rb");
      diag.ReportRead(FakeFile(index), i);
      diag.UnregisterOpenFile(FakeFile(index));
    }
    return 0;
  });
  const auto lines = m_capture.WarningTexts();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds * 3));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("---FS[a]:  ", 0), 0u) << line;
    EXPECT_EQ(line.find("unknown"), std::string::npos) << line;
  }
}

// Many files per worker, so that workers share the registry's shards: every close
// finds its file and reports a count of registered files that it is part of.
TEST_F(OpenFileRegistryThreaded, WorkersSharingShardsCountEveryOpenFile) {
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  constexpr int kThreads = 4;
  constexpr int kFiles = 32;  // per worker, all open at once
  constexpr int kRounds = 8;
  static char s_files[kThreads][kFiles];
  RunWorkers(kThreads, [](void* param) -> unsigned {
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(param));
    CFsDiagnostics& diag = g_pBaseFileSystem->Diagnostics();
    for (int round = 0; round < kRounds; ++round) {
      for (int f = 0; f < kFiles; ++f) {
        const std::string path = "\\w" + std::to_string(index) + "\\" + std::to_string(f);
        diag.RegisterOpenFile(reinterpret_cast<CStdFilesystemFile*>(&s_files[index][f]), path.c_str(), "rb");
      }
      for (int f = kFiles - 1; f >= 0; --f)
        diag.UnregisterOpenFile(reinterpret_cast<CStdFilesystemFile*>(&s_files[index][f]));
    }
    return 0;
  });
  const auto lines = m_capture.WarningTexts();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds * kFiles * 2));
  size_t closes = 0;
  const std::regex closeLine(R"(---FS\[a\]:  close \\w(\d+)\\(\d+) \S+ (\d+) \(.*\)\n)");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("unknown"), std::string::npos) << line;
    std::smatch m;
    if (!std::regex_match(line, m, closeLine)) continue;
    ++closes;
    // This worker's files still open (the closing one included) are counted.
    const int count = std::stoi(m[3]);
    EXPECT_GE(count, std::stoi(m[2]) + 1) << line;
    EXPECT_LE(count, kThreads * kFiles) << line;
  }
  EXPECT_EQ(closes, static_cast<size_t>(kThreads * kRounds * kFiles));
}

// A file is listed where its opening thread lists its files: a close, read
// report or quiet close on another thread still finds it, and an open on one
// thread never hides another thread's file.
TEST_F(OpenFileRegistryThreaded, FilesClosedOnAnotherThreadAreFound) {
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES_READ);
  RunWorkers(1, [](void*) -> unsigned {
    CFsDiagnostics& diag = g_pBaseFileSystem->Diagnostics();
    diag.RegisterOpenFile(FakeFile(0), "\\w\\reported.bin", "rb");
    diag.RegisterOpenFile(FakeFile(1), "\\w\\quiet.bin", "rb");
    return 0;
  });
  Diag().RegisterOpenFile(FakeFile(2), "\\main\\own.bin", "rb");
  Diag().ReportRead(FakeFile(0), 7);
  Diag().UnregisterOpenFile(FakeFile(0));
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTUNCLOSED);
  Diag().UnregisterOpenFile(FakeFile(1));  // quiet: the record goes all the same (the count below)
  m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  Diag().UnregisterOpenFile(FakeFile(2));
  const auto lines = m_capture.WarningTexts();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(WithoutClock(lines[3]), "---FS:  read \\w\\reported.bin 7 " + PointerText(FakeFile(0)));
  EXPECT_EQ(WithoutClock(lines[4]), "---FS:  close \\w\\reported.bin " + PointerText(FakeFile(0)) + " 3");
  EXPECT_EQ(WithoutClock(lines[5]), "---FS:  close \\main\\own.bin " + PointerText(FakeFile(2)) + " 1");
}

}  // namespace
