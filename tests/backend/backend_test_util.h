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

namespace backend_test {

inline std::string MakeTempDir(const char* base = nullptr) {
  const char* root = base ? base : getenv("QFS_TEST_TMP");
  std::string dir = root && *root ? root : "/tmp";
  std::filesystem::create_directories(dir);
  std::string templ = dir + "/qfsBackend.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Bytes whose value depends on their offset, so a read at the wrong place shows.
inline std::string PatternBytes(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) ^ (i * 7));
  }
  return s;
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
