// The warning channel, operation loggers and the statistics block.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/basefilesystem.h"
#include "rung0/dbg.h"
#include "settings/convars.h"

void CBaseFileSystem::PrintFsWarning(int level, const char* format, ...) {
  if (level > m_warningLevel) return;
  const int mode = fs_warning_mode.GetInt();
  const bool mainThread = ThreadInMainThread();
  if ((mode == 1 && !mainThread) || (mode == 2 && mainThread)) return;

  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);

  fputs(text, stdout);
  if (m_warningOutput)
    m_warningOutput(text);
  else
    Plat_DebugString(text);
}

void CBaseFileSystem::SetWarningOutput(FsWarningOutput_t output) { m_warningOutput = output; }

void CBaseFileSystem::SetWarningThreshold(FsWarningLevel level) { m_warningLevel = level; }

void CBaseFileSystem::AddOperationLogger(FsOperationLogger_t logger) { m_operationLoggers.push_back(logger); }

void CBaseFileSystem::RemoveOperationLogger(FsOperationLogger_t logger) {
  auto it = std::find(m_operationLoggers.begin(), m_operationLoggers.end(), logger);
  if (it != m_operationLoggers.end()) m_operationLoggers.erase(it);
}

const FsIoStatistics_t* CBaseFileSystem::GetIoStatistics() { return &m_ioStats; }

void CBaseFileSystem::AddIoStatistics(uint32_t reads, uint32_t bytes) {
  // Only the low 32-bit halves are added to (atomically), as the host expects.
  auto* readsLow = reinterpret_cast<uint32_t*>(&m_ioStats.reads);
  auto* bytesLow = reinterpret_cast<uint32_t*>(&m_ioStats.bytesRead);
  __atomic_fetch_add(readsLow, reads, __ATOMIC_RELAXED);
  __atomic_fetch_add(bytesLow, bytes, __ATOMIC_RELAXED);
}
