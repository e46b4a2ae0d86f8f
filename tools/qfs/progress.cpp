/*
 * Draws a throttled one-line bar by returning to the start of the line and overwriting it; the
 * destructor blanks the line if anything was drawn.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

CQfsProgress::CQfsProgress(const char* unit)
    : m_unit(unit), m_enabled(isatty(STDERR_FILENO) != 0), m_start(Clock::now()), m_last(m_start) {}

CQfsProgress::~CQfsProgress() {
  if (m_drawn) fprintf(stderr, "\r%*s\r", 72, "");
}

void CQfsProgress::Update(uint64_t done, uint64_t total) {
  if (!m_enabled) return;
  const Clock::time_point now = Clock::now();
  // The 100 ms limit applies only between draws, so the first one comes as soon as 500 ms have
  // passed.
  if (now - m_start < std::chrono::milliseconds(500) || (m_drawn && now - m_last < std::chrono::milliseconds(100)))
    return;
  m_last = now;
  m_drawn = true;
  const int width = 40;
  // A total of zero counts as finished, which avoids a division by zero.
  const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  std::string bar(static_cast<size_t>(fraction * width), '#');
  bar.resize(width, ' ');
  const int shift = m_unit ? 0 : 20;
  fprintf(stderr, "\r%3d%% [%s] %llu/%llu %s", static_cast<int>(fraction * 100), bar.c_str(),
          static_cast<unsigned long long>(done >> shift), static_cast<unsigned long long>(total >> shift),
          m_unit ? m_unit : "MiB");
  fflush(stderr);
}
