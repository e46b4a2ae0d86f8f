// Diagnostics seen by a host: operation reports of opens and closes, and loggers.
#include <string>
#include <vector>

#include "module_host.h"

namespace {

// Checks what a host hears about backend file activity, through the warning output and through
// operation loggers. The fixture mounts one directory holding one file and routes warnings into a
// static string, and the logger appends to a static list. Both stores are static because a lambda
// turned into a plain function pointer can capture nothing, so they must be emptied before each
// test.
class DiagnosticsTest : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    WriteFile("game/a.txt", "abc");
    m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
    s_text.clear();
    s_logged.clear();
    m_fs->SetWarningOutput([](const char* text) { s_text += text; });
  }
  void TearDown() override {
    // Unhooked before the base class tears down, so later warnings no longer reach this fixture's
    // string.
    m_fs->SetWarningOutput(nullptr);
    ModuleHost::TearDown();
  }
  static std::string s_text;
  static std::vector<std::string> s_logged;
};
std::string DiagnosticsTest::s_text;
std::vector<std::string> DiagnosticsTest::s_logged;

TEST_F(DiagnosticsTest, BackendOpensAndClosesAreReportedFromLevelThree) {
  FsFileHandle_t file = m_fs->Open("a.txt", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  m_fs->Close(file);
  EXPECT_EQ(s_text, "");  // level 1: nothing

  m_fs->SetWarningThreshold(FILESYSTEM_WARNING_REPORTALLACCESSES);
  EXPECT_EQ(m_fs->GetWarningThreshold(), 3);
  file = m_fs->Open("a.txt", "rb", "GAME");
  ASSERT_NE(file, nullptr);
  m_fs->Close(file);
  const std::string full = InternalDir(Path("game")) + "a.txt";
  // Searching backwards from position 0 can match only at the start, so the open report must be
  // the very first text.
  EXPECT_EQ(s_text.rfind("---FS:  open " + full + " (", 0), 0u) << s_text;
  EXPECT_NE(s_text.find("---FS:  close " + full + " "), std::string::npos) << s_text;
}

TEST_F(DiagnosticsTest, LoggersSeeEveryBackendOpen) {
  FsOperationLogger_t logger = [](const char* name, const char* detail) {
    s_logged.push_back(std::string(name) + "|" + detail);
  };
  m_fs->AddOperationLogger(logger);
  m_fs->AddOperationLogger(logger);
  FsFileHandle_t file = m_fs->Open("a.txt", "rb", "GAME");
  m_fs->Close(file);
  m_fs->RemoveOperationLogger(logger);
  file = m_fs->Open("a.txt", "rb", "GAME");
  m_fs->Close(file);
  m_fs->RemoveOperationLogger(logger);
  const std::string entry = InternalDir(Path("game")) + "a.txt|rb";
  // Registering twice counts twice: the first open logs two entries, one removal leaves one
  // registration, and the second open logs one more, 2 + 1 = 3.
  EXPECT_EQ(s_logged, (std::vector<std::string>{entry, entry, entry}));
}

}  // namespace
