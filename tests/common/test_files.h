// File helpers shared by the test programs: temporary directories, whole-file
// reads and writes, and recognisable byte patterns.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_files {

// Where tests create their files: $QFS_TEST_TMP (set by CTest) or /tmp.
inline std::string TempBase() {
  const char* root = getenv("QFS_TEST_TMP");
  std::string dir = root && *root ? root : "/tmp";
  std::filesystem::create_directories(dir);
  return dir;
}

// A new directory "<base>/<prefix>.XXXXXX"; "" when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix, const std::string& base = TempBase()) {
  std::string templ = base + "/" + prefix + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data());
}

// Writes the whole file, creating its directories.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes whose value depends on their offset and the seed, so a read at the wrong
// place shows.
inline std::string PatternBytes(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) ^ (i * 7));
  }
  return s;
}

}  // namespace test_files
