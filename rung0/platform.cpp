// Time, debugger queries and the timestamped log.
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rung0/dbg.h"
#include "rung0/platform.h"

namespace {

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const double g_startTime = MonotonicSeconds();

}  // namespace

double Plat_FloatTime() { return MonotonicSeconds() - g_startTime; }

// Wraps after about 49.7 days like any 32-bit millisecond clock; the 64-bit step
// keeps the conversion defined once the value no longer fits 32 bits.
uint32_t Plat_MSTime() { return static_cast<uint32_t>(static_cast<uint64_t>(Plat_FloatTime() * 1000.0)); }

bool Plat_IsInDebugSession() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  bool traced = false;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      traced = atoi(line + 10) != 0;
      break;
    }
  }
  fclose(f);
  return traced;
}

void COM_TimestampedLog(const char* fmt, ...) {
  char text[2048];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  Msg("%8.4f: %s\n", Plat_FloatTime(), text);
}
