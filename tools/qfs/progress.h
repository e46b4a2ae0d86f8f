// Progress for long work: a bar on standard error, drawn once the work has taken
// half a second and only when standard error is a terminal; erased at the end.
#pragma once

#include <chrono>
#include <cstdint>

class CQfsProgress {
 public:
  // unit: null for bytes (shown in MiB), else what done and total count ("files", "jobs").
  explicit CQfsProgress(const char* unit = nullptr);
  ~CQfsProgress();
  CQfsProgress(const CQfsProgress&) = delete;
  CQfsProgress& operator=(const CQfsProgress&) = delete;
  // done of total bytes (or units).
  void Update(uint64_t done, uint64_t total);

 private:
  using Clock = std::chrono::steady_clock;
  const char* m_unit;
  bool m_enabled;
  bool m_drawn = false;
  Clock::time_point m_start, m_last;
};
