// Fixtures of the diagnostics tests: the started singleton, capture of the
// runtime's messages and of the warning output, temporary directories, worker
// threads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rung0/commandline.h"
#include "rung0/dbg.h"
#include "rung0/threadtools.h"
#include "settings/convars.h"
#include "common/test_files.h"
#include "stdio/filesystem_stdio.h"

namespace diag_test {

inline std::string MakeTempDir() { return test_files::MakeTempDir("qfsDiag"); }

inline std::string ReadText(const std::string& path) { return test_files::ReadFile(path); }

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The file system's form of a path: '\\' separators.
inline std::string SystemForm(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

inline std::string PointerText(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Runs fn on a new thread and waits for it.
inline void RunOnWorker(const std::function<void()>& fn) {
  auto* copy = new std::function<void()>(fn);
  ThreadHandle_t thread = CreateSimpleThread(
      [](void* param) -> unsigned {
        auto* f = static_cast<std::function<void()>*>(param);
        (*f)();
        delete f;
        return 0;
      },
      copy);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(ThreadJoin(thread));
  ReleaseThreadHandle(thread);
}

// Everything the runtime prints (any thread) and everything the warning output
// receives, while alive.
class Capture {
 public:
  struct Line {
    SpewKind kind;
    std::string text;
  };
  Capture() {
    std::lock_guard<std::mutex> lock(Mutex());
    Spew().clear();
    Warnings().clear();
    m_previous = SpewSetOutput(&SpewHook);
  }
  ~Capture() { SpewSetOutput(m_previous); }

  static void WarningHook(const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    Warnings().push_back(text);
  }
  std::vector<std::string> Texts(SpewKind kind) const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    for (const Line& line : Spew())
      if (line.kind == kind) out.push_back(line.text);
    return out;
  }
  std::vector<std::string> WarningTexts() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Warnings();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Spew().clear();
    Warnings().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& Spew() {
    static std::vector<Line> lines;
    return lines;
  }
  static std::vector<std::string>& Warnings() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void SpewHook(SpewKind kind, const char*, int, const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    Spew().push_back({kind, text});
  }
  SpewOutputFunc_t m_previous;
};

// The started singleton with its diagnostics restored afterwards.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_fs.StartUp(), 1); }
  void TearDown() override {
    m_fs.Terminate();
    m_fs.SetWarningOutput(nullptr);
    m_fs.SetWarningThreshold(FILESYSTEM_WARNING_REPORTUNCLOSED);
    fs_warning_mode.SetFromText("0");
    fs_report_sync_opens.SetFromText("0");
    fs_monitor_read_from_pack.SetFromText("0");
  }
  // Routes the warning channel into the capture.
  void CaptureWarnings() { m_fs.SetWarningOutput(&Capture::WarningHook); }
  CFsDiagnostics& Diag() { return m_fs.Diagnostics(); }

  CFileSystem_Stdio& m_fs = TheFileSystem();
  Capture m_capture;
};

// A working directory of its own, and switches removed afterwards.
class DirectoryScope {
 public:
  DirectoryScope() {
    char old[4096];
    if (getcwd(old, sizeof(old))) m_old = old;
    m_dir = MakeTempDir();
    if (!m_dir.empty() && chdir(m_dir.c_str()) == 0) {
      char now[4096];
      if (getcwd(now, sizeof(now))) m_dir = now;  // as the system reports it
    }
  }
  ~DirectoryScope() {
    if (!m_old.empty() && chdir(m_old.c_str()) != 0) ADD_FAILURE() << "cannot return to " << m_old;
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_old;
  std::string m_dir;
};

}  // namespace diag_test
