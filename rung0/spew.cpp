// Message outputs and the fatal error report.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rung0/dbg.h"

namespace {

void DefaultSpew(SpewKind kind, const char* /*channel*/, int /*level*/, const char* text) {
  FILE* out = (kind == SpewKind::Warning || kind == SpewKind::DevWarning || kind == SpewKind::Error)
                  ? stderr
                  : stdout;
  fputs(text, out);
  // Flushed on each message so that the text is out even if the process dies right after.
  fflush(out);
}

void DefaultFatal(const char* text) {
  fputs(text, stderr);
  fflush(stderr);
}

// Neither pointer is ever null, since the setters put the default in place of null; callers
// therefore load and call without a check. Being atomic, they can be swapped while other threads
// print.
std::atomic<SpewOutputFunc_t> g_spew{&DefaultSpew};
std::atomic<FatalErrorFunc_t> g_fatal{&DefaultFatal};

// Formats into a stack buffer first and makes a second pass only for long text. The first pass
// works on a copy because vsnprintf uses up the list it is given, and args is still needed for the
// second.
std::string FormatV(const char* fmt, va_list args) {
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator: 1023 characters still fit in small, while 1024 need the second
  // pass.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  // One extra byte for the terminator vsnprintf writes; the resize below drops it again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, args);
  big.resize(n);
  return big;
}

void Emit(SpewKind kind, const char* channel, int level, const char* fmt, va_list args) {
  std::string text = FormatV(fmt, args);
  g_spew.load()(kind, channel, level, text.c_str());
}

}  // namespace

SpewOutputFunc_t SpewSetOutput(SpewOutputFunc_t func) {
  // Returns the previous output so that a caller can put it back later; null restores the default.
  return g_spew.exchange(func ? func : &DefaultSpew);
}

SpewOutputFunc_t SpewGetOutput() { return g_spew.load(); }

#define QFS_DEFINE_SPEW(name, kind)        \
  void name(const char* fmt, ...) {        \
    va_list args;                          \
    va_start(args, fmt);                   \
    Emit(kind, nullptr, 0, fmt, args);     \
    va_end(args);                          \
  }

QFS_DEFINE_SPEW(Msg, SpewKind::Msg)
QFS_DEFINE_SPEW(Warning, SpewKind::Warning)
QFS_DEFINE_SPEW(DevMsg, SpewKind::DevMsg)
QFS_DEFINE_SPEW(DevWarning, SpewKind::DevWarning)

void DMsg(const char* channel, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Emit(SpewKind::DMsg, channel, level, fmt, args);
  va_end(args);
}

void Plat_DebugString(const char* text) {
  // Passes the text on without formatting, so a percent sign in it is printed as it stands.
  g_spew.load()(SpewKind::DebugString, nullptr, 0, text ? text : "");
}

FatalErrorFunc_t SetFatalErrorHandler(FatalErrorFunc_t func) {
  return g_fatal.exchange(func ? func : &DefaultFatal);
}

void Error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = FormatV(fmt, args);
  va_end(args);
  g_fatal.load()(text.c_str());
  abort();  // a fatal handler never returns control to the caller
}
