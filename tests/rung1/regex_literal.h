// Helpers shared by the rung1 tests.
#pragma once

#include <string>

// A POSIX extended regex matching text literally (for EXPECT_DEATH).
inline std::string RegexLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[]{}()\\*+?|^$").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}
