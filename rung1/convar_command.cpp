// CCommand: the argument object handed to console commands. Kept apart from the
// console-variable objects so that a host can use it without pulling in the
// module-side registration state.
#include <cctype>
#include <cstring>

#include "rung1/convar.h"

namespace {
bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

CCommand::CCommand() { Reset(); }

CCommand::CCommand(int argc, const char* const* argv) : CCommand() {
  if (argc <= 0 || !argv) return;
  size_t line = 0;  // bytes used in m_argSBuffer
  size_t out = 0;   // bytes used in m_argvBuffer
  for (int i = 0; i < argc && m_argc < COMMAND_MAX_ARGC; ++i) {
    const char* arg = argv[i] ? argv[i] : "";
    const size_t len = strlen(arg);
    const size_t blank = i ? 1 : 0;
    // Both buffers must keep the argument and a terminator; the rest is dropped.
    if (line + blank + len + 1 > sizeof(m_argSBuffer) || out + len + 1 > sizeof(m_argvBuffer)) break;
    if (blank) m_argSBuffer[line++] = ' ';
    if (i == 1) m_argv0Size = static_cast<int>(line);
    memcpy(m_argSBuffer + line, arg, len);
    line += len;
    m_argSBuffer[line] = '\0';
    memcpy(m_argvBuffer + out, arg, len + 1);
    m_argv[m_argc++] = m_argvBuffer + out;
    out += len + 1;
  }
}

void CCommand::Reset() {
  m_argc = 0;
  m_argv0Size = 0;
  m_argSBuffer[0] = '\0';
  m_argvBuffer[0] = '\0';
}

bool CCommand::Tokenize(const char* text) {
  Reset();
  if (!text) return false;
  const size_t len = strlen(text);
  if (len >= COMMAND_MAX_LENGTH) return false;
  memcpy(m_argSBuffer, text, len + 1);

  // Every argument is copied with its terminator; an argument never takes more
  // bytes (terminator included) than the text it came from plus the separator or
  // quote that ended or began it, so the output fits in a buffer as large as the
  // input. The bound check below is a second guard.
  size_t out = 0;
  const char* p = m_argSBuffer;
  while (m_argc < COMMAND_MAX_ARGC) {
    while (*p && IsBlank(*p)) ++p;
    if (!*p) break;
    if (m_argc == 1) m_argv0Size = static_cast<int>(p - m_argSBuffer);

    const char* start;
    size_t n;
    if (*p == '"') {
      start = ++p;
      while (*p && *p != '"') ++p;
      n = static_cast<size_t>(p - start);
      if (*p == '"') ++p;
    } else {
      start = p;
      while (*p && !IsBlank(*p)) ++p;
      n = static_cast<size_t>(p - start);
    }
    if (out + n + 1 > sizeof(m_argvBuffer)) break;
    memcpy(m_argvBuffer + out, start, n);
    m_argvBuffer[out + n] = '\0';
    m_argv[m_argc++] = m_argvBuffer + out;
    out += n + 1;
  }
  return true;
}
