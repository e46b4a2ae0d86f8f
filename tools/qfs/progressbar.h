// A progress bar on standard error for long work, drawn only on a terminal and
// only once the work has taken half a second.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class CProgressBar {
 public:
  CProgressBar() : m_enabled(isatty(STDERR_FILENO) != 0), m_start(Clock::now()), m_last(m_start) {}
  ~CProgressBar() {
    if (m_drawn) fprintf(stderr, "\r%*s\r", 72, "");
  }
  // unit: "MiB" shows done and total in MiB, anything else shows them as counts of it.
  explicit CProgressBar(const char* unit) : CProgressBar() { m_unit = unit; }
  void Update(uint64_t done, uint64_t total) {
    if (!m_enabled) return;
    const Clock::time_point now = Clock::now();
    if (now - m_start < std::chrono::milliseconds(500) || (m_drawn && now - m_last < std::chrono::milliseconds(100)))
      return;
    m_last = now;
    m_drawn = true;
    const int width = 40;
    const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    const int filled = static_cast<int>(fraction * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, ' ');
    const bool mib = m_unit == std::string("MiB");
    fprintf(stderr, "\r%3d%% [%s] %llu/%llu %s", static_cast<int>(fraction * 100), bar.c_str(),
            static_cast<unsigned long long>(mib ? done >> 20 : done),
            static_cast<unsigned long long>(mib ? total >> 20 : total), m_unit);
    fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  const char* m_unit = "MiB";
  bool m_enabled;
  bool m_drawn = false;
  Clock::time_point m_start, m_last;
};

