// The operation monitor: "---FS" operation lines and the registered operation
// loggers, under the module-wide monitor lock.
#include <algorithm>

#include "core/basefilesystem.h"
#include "rung0/dbg.h"
#include "rung1/strtools.h"

namespace {

// Module-wide and recursive: a logger may itself use the file system, which
// reports again on the same thread. Loggers are never called concurrently.
CThreadMutex& MonitorLock() {
  static CThreadMutex lock;
  return lock;
}

}  // namespace

const char* CFsDiagnostics::ThreadMark() { return ThreadInMainThread() ? "" : "[a]"; }

void CFsDiagnostics::ReportFileOperation(const char* operation, const char* fileName, const char* detail) {
  if (!operation) operation = "";
  if (!fileName) fileName = "";
  if (!detail) detail = "";
  // Every backend open reports here: without anything to print or call, skip the
  // module-wide lock so that concurrent opens do not queue on it.
  if (WarningLevel() < FILESYSTEM_WARNING_REPORTALLACCESSES && m_loggerCount.load(std::memory_order_acquire) == 0)
    return;

  CAutoLock lock(MonitorLock());
  if (WarningLevel() >= FILESYSTEM_WARNING_REPORTALLACCESSES && !Q_FindNoCase(fileName, "console.log"))
    PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES, "---FS%s:  %s %s (%.3f)\n", ThreadMark(), operation, fileName,
                 Plat_FloatTime());
  // By index: a logger may add or remove loggers (same thread, lock re-entered);
  // a logger removed during a walk makes that walk skip the one after it.
  for (size_t i = 0; i < m_operationLoggers.size(); ++i) m_operationLoggers[i](fileName, detail);
}

void CFsDiagnostics::AddOperationLogger(FsOperationLogger_t logger) {
  if (!logger) return;  // nothing to call
  CAutoLock lock(MonitorLock());
  m_operationLoggers.push_back(logger);
  m_loggerCount.store(m_operationLoggers.size(), std::memory_order_release);
}

void CFsDiagnostics::RemoveOperationLogger(FsOperationLogger_t logger) {
  CAutoLock lock(MonitorLock());
  auto it = std::find(m_operationLoggers.begin(), m_operationLoggers.end(), logger);
  if (it != m_operationLoggers.end()) m_operationLoggers.erase(it);
  m_loggerCount.store(m_operationLoggers.size(), std::memory_order_release);
}
