// The warning channel, the console-variable and fs_debug reports and the
// statistics block; CBaseFileSystem's diagnostic operations forward here.
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/basefilesystem.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "settings/convars.h"

CFsDiagnostics::~CFsDiagnostics() { CloseBatch(); }

void CFsDiagnostics::PrintWarning(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintWarningV(level, format, args);
  va_end(args);
}

void CFsDiagnostics::PrintWarningV(int level, const char* format, va_list args) {
  // Lower levels are more urgent: a message at level -1 still prints with the threshold at 0,
  // while one at level 1 is dropped here before anything is formatted.
  if (level > WarningLevel()) return;
  const int mode = fs_warning_mode.GetInt();
  const bool mainThread = ThreadInMainThread();
  // Mode 1 keeps only the main thread's messages and mode 2 only those of other threads; with
  // another value both pass.
  if ((mode == 1 && !mainThread) || (mode == 2 && mainThread)) return;

  char text[4096];
  // Longer text is cut to 4095 characters plus the terminator.
  vsnprintf(text, sizeof(text), format, args);

  fputs(text, stdout);
  // The pointer is loaded once, so a concurrent SetWarningOutput(nullptr) cannot slip between the
  // test and the call; a message already past this load may still reach the old function after it
  // was replaced.
  if (FsWarningOutput_t output = m_warningOutput.load(std::memory_order_acquire))
    output(text);
  else
    Plat_DebugString(text);
}

void CFsDiagnostics::DebugLooseOpen(const char* fullPath) {
  if (!m_owner->DebugOutputEnabled()) return;
  const std::string text = std::string("fs_debug: ") + (fullPath ? fullPath : "") + "\n";
  Plat_DebugString(text.c_str());
}

void CFsDiagnostics::ReportSyncOpen(const char* name) {
  if (fs_report_sync_opens.GetInt() > 0 && ThreadInMainThread()) Warning("Open( %s )\n", name ? name : "");
}

void CFsDiagnostics::ReportPackRead(int bytes, int64_t offset, const char* packName) {
  const int mode = fs_monitor_read_from_pack.GetInt();
  if (mode == 1 || (mode == 2 && ThreadInMainThread()))
    Msg("Read From Pack: Sync I/O: Requested:%7d, Offset:0x%16.16llx, %s\n", bytes,
        static_cast<unsigned long long>(offset), packName ? packName : "");
}

bool CFsDiagnostics::ReportPreloadReads() { return fs_monitor_read_from_pack.GetInt() == 1; }

void CFsDiagnostics::AddIoStatistics(uint32_t reads, uint32_t bytes) {
  // Only the low 32-bit halves are added to (atomically), as the host expects: a
  // count that passes 2^32 wraps without carrying into the high half.
  static_assert(std::endian::native == std::endian::little, "the low half comes first");
  auto* readsLow = reinterpret_cast<uint32_t*>(&m_ioStats.reads);
  auto* bytesLow = reinterpret_cast<uint32_t*>(&m_ioStats.bytesRead);
  // Relaxed order is enough because the counters guard no other data; the two additions are
  // separate, so a reader may see the new read count with the old byte count.
  __atomic_fetch_add(readsLow, reads, __ATOMIC_RELAXED);
  __atomic_fetch_add(bytesLow, bytes, __ATOMIC_RELAXED);
}

// --- CBaseFileSystem's face of the diagnostics ---

void CBaseFileSystem::PrintFsWarning(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Variable arguments cannot be passed on to another variadic function as they stand, so the list
  // goes to the va_list form.
  m_diagnostics.PrintWarningV(level, format, args);
  va_end(args);
}

void CBaseFileSystem::SetWarningOutput(FsWarningOutput_t output) { m_diagnostics.SetWarningOutput(output); }

void CBaseFileSystem::SetWarningThreshold(FsWarningLevel level) { m_diagnostics.SetWarningLevel(level); }

void CBaseFileSystem::AddOperationLogger(FsOperationLogger_t logger) { m_diagnostics.AddOperationLogger(logger); }

void CBaseFileSystem::RemoveOperationLogger(FsOperationLogger_t logger) { m_diagnostics.RemoveOperationLogger(logger); }

const FsIoStatistics_t* CBaseFileSystem::GetIoStatistics() { return m_diagnostics.IoStatistics(); }

void CBaseFileSystem::AddIoStatistics(uint32_t reads, uint32_t bytes) { m_diagnostics.AddIoStatistics(reads, bytes); }
