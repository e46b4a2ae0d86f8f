// Fixtures shared by the backend tests: temporary directories, files, and
// capture of the runtime's messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rung0/dbg.h"

#include "common/test_files.h"

namespace backend_test {

inline std::string MakeTempDir(const char* base = nullptr) {
  return test_files::MakeTempDir("qfsBackend", base ? std::string(base) : test_files::TempBase());
}

using test_files::PatternBytes;
using test_files::ReadFile;
using test_files::WriteFile;

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The file system's own form of a path: '\\' separators, lower case.
inline std::string CoreForm(const std::string& path) {
  std::string s = path;
  for (char& c : s) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A fixture with a fresh temporary directory, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeTempDir();
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string Path(const std::string& rel) const { return m_dir + "/" + rel; }
  std::string m_dir;
};

// Captures everything the runtime prints while alive.
class SpewCapture {
 public:
  struct Line {
    SpewKind kind;
    std::string text;
  };
  SpewCapture() {
    Lines().clear();
    m_previous = SpewSetOutput(&Hook);
  }
  ~SpewCapture() { SpewSetOutput(m_previous); }
  const std::vector<Line>& lines() const { return Lines(); }

 private:
  static std::vector<Line>& Lines() {
    static std::vector<Line> lines;
    return lines;
  }
  static void Hook(SpewKind kind, const char*, int, const char* text) { Lines().push_back({kind, text}); }
  SpewOutputFunc_t m_previous;
};

}  // namespace backend_test
