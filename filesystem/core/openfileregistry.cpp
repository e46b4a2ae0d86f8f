// The open-backend-file registry: every backend file the core opened, with its
// full path, for the close, read and write reports.
//
// Sharded by the registering thread: each shard has its own small lock and an
// unordered list of records kept by value, so an open or a close takes one lock
// that threads opening at once do not share (a close on another thread takes
// the opener's), and allocates nothing once the shard has grown.
// The count in the close report is the number registered over all shards at that
// moment: each shard keeps its own, summed for the report.
#include <sched.h>

#include <algorithm>
#include <cstring>

#include "core/basefilesystem.h"
#include "core/hotpath.h"
#include "rung1/strtools.h"

void CFsDiagnostics::RegistryShard::WaitUnlocked() {
  for (int spins = 0; locked.load(std::memory_order_relaxed); ++spins) {
    if (spins >= 64) {
      sched_yield();  // the holder may have been preempted
      continue;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

template <class F>
inline bool CFsDiagnostics::WithRecordOf(const CStdFilesystemFile* file, F f) {
  RegistryShard& first = ThreadShard();
  const auto tryShard = [&](RegistryShard& shard) {
    std::lock_guard<RegistryShard> lock(shard);
    OpenFile_t* entry = shard.Find(file);
    if (entry) f(shard, entry);
    return entry != nullptr;
  };
  if (tryShard(first)) [[likely]] return true;
  for (RegistryShard& shard : m_registry) {
    if (&shard != &first && tryShard(shard)) return true;
  }
  return false;
}

QFS_HOT void CFsDiagnostics::RegisterOpenFile(CStdFilesystemFile* file, const char* fullPath, const char* mode,
                                              size_t knownLength) {
  {
    RegistryShard& shard = ThreadShard();
    std::lock_guard<RegistryShard> lock(shard);
    OpenFile_t& entry = shard.files.emplace_back();
    entry.file = file;
    entry.hasPath = fullPath != nullptr;
    // Cut to fit, without the padding of a strncpy: every backend open comes here.
    const char* path = fullPath ? fullPath : "???";
    const size_t length = fullPath && knownLength ? std::min(knownLength, sizeof(entry.path) - 1)
                                                  : strnlen(path, sizeof(entry.path) - 1);
    memcpy(entry.path, path, length);
    entry.path[length] = '\0';
    shard.count.store(static_cast<int>(shard.files.size()), std::memory_order_relaxed);
  }
  // Reported outside the registry lock: loggers may open files themselves. (The
  // test is ReportFileOperation's own, made here so that a quiet open skips the call.)
  if (WarningLevel() >= FILESYSTEM_WARNING_REPORTALLACCESSES || HasOperationLoggers())
    ReportFileOperation("open", fullPath, mode);
}

QFS_HOT void CFsDiagnostics::UnregisterOpenFile(CStdFilesystemFile* file) {
  if (WarningLevel() > FILESYSTEM_WARNING_REPORTUSAGE) return UnregisterReportedOpenFile(file);
  WithRecordOf(file, [](RegistryShard& shard, OpenFile_t* entry) { shard.Drop(entry); });
}

void CFsDiagnostics::UnregisterReportedOpenFile(CStdFilesystemFile* file) {
  char path[kReportPathSize];
  bool hadPath = false;
  int count = 0;
  const bool found = WithRecordOf(file, [&](RegistryShard& shard, OpenFile_t* entry) {
    count = RegisteredFileCount();  // this one included
    hadPath = entry->hasPath;
    memcpy(path, entry->path, strlen(entry->path) + 1);
    shard.Drop(entry);
  });
  // Printed outside the lock (the warning output is the host's code).
  if (!found) {
    PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES, "Tried to close unknown file pointer %p\n",
                 static_cast<void*>(file));
    return;
  }
  if (hadPath && Q_FindNoCase(path, "console.log")) return;
  PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES, "---FS%s:  close %s %p %i (%.3f)\n", ThreadMark(), path,
               static_cast<void*>(file), count, Plat_FloatTime());
}

// The shards' counts summed: each is exact for its shard, the sum is the number
// registered at about this moment (as exact as a count shared by every open and
// close would be, without a cache line they all write).
int CFsDiagnostics::RegisteredFileCount() const {
  int count = 0;
  for (const RegistryShard& shard : m_registry) count += shard.count.load(std::memory_order_relaxed);
  return count;
}

bool CFsDiagnostics::FindOpenFilePath(CStdFilesystemFile* file, char* dest, int destSize) {
  return WithRecordOf(file,
                      [&](RegistryShard&, const OpenFile_t* entry) { Q_CopyString(dest, entry->path, destSize); });
}

void CFsDiagnostics::ReportRead(CStdFilesystemFile* file, int bytes) {
  if (WarningLevel() <= FILESYSTEM_WARNING_REPORTALLACCESSES) return;
  char path[kReportPathSize];
  if (FindOpenFilePath(file, path, sizeof(path)))
    PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES_READ, "---FS%s:  read %s %i %p (%.3f)\n", ThreadMark(), path,
                 bytes, static_cast<void*>(file), Plat_FloatTime());
  else
    PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES_READ, "Tried to read %i bytes from unknown file pointer %p\n",
                 bytes, static_cast<void*>(file));
}

void CFsDiagnostics::ReportWriteFailure(CStdFilesystemFile* file, const char* operation, int error) {
  char path[kReportPathSize];
  if (!FindOpenFilePath(file, path, sizeof(path))) Q_CopyString(path, "an unregistered file", sizeof(path));
  const char* reason = strerrordesc_np(error);  // unlike strerror, safe on any thread
  PrintWarning(FILESYSTEM_WARNING, "FS:  %s of %s failed: %s\n", operation, path, reason ? reason : "I/O error");
}

void CFsDiagnostics::ReportWrite(CStdFilesystemFile* file, int bytes) {
  if (WarningLevel() <= FILESYSTEM_WARNING_REPORTALLACCESSES_READ) return;
  char path[kReportPathSize];
  if (FindOpenFilePath(file, path, sizeof(path)))
    PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES_READWRITE, "---FS%s:  write %s %i %p\n", ThreadMark(), path,
                 bytes, static_cast<void*>(file));
  else
    PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES_READWRITE,
                 "Tried to write %i bytes from unknown file pointer %p\n", bytes, static_cast<void*>(file));
}
