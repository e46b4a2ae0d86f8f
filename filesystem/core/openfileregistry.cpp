// The open-backend-file registry: every backend file the core opened, with its
// full path, for the close, read and write reports.
#include <algorithm>
#include <cstring>

#include "core/basefilesystem.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {
constexpr int kReportPathSize = 512;  // composed full paths
}

void CFsDiagnostics::RegisterOpenFile(CStdFilesystemFile* file, const char* fullPath, const char* mode) {
  {
    CAutoLock lock(m_registryMutex);
    m_openFiles.push_back({file, Q_DuplicateString(fullPath)});
  }
  // Reported outside the registry mutex: loggers may open files themselves.
  ReportFileOperation("open", fullPath, mode);
}

void CFsDiagnostics::UnregisterOpenFile(CStdFilesystemFile* file) {
  char path[kReportPathSize];
  bool hadPath = false;
  size_t count = 0;
  {
    CAutoLock lock(m_registryMutex);
    auto it = std::find_if(m_openFiles.begin(), m_openFiles.end(),
                           [file](const OpenFile_t& entry) { return entry.file == file; });
    if (it != m_openFiles.end()) {
      count = m_openFiles.size();  // this one included
      hadPath = it->path != nullptr;
      Q_CopyString(path, hadPath ? it->path : "???", sizeof(path));
      g_pMemAlloc->Free(it->path);
      m_openFiles.erase(it);
    }
  }
  // Printed outside the mutex (the warning output is the host's code).
  if (WarningLevel() <= FILESYSTEM_WARNING_REPORTUSAGE) return;
  if (count == 0) {
    PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES, "Tried to close unknown file pointer %p\n",
                 static_cast<void*>(file));
    return;
  }
  if (hadPath && Q_FindNoCase(path, "console.log")) return;
  PrintWarning(FILESYSTEM_WARNING_REPORTALLACCESSES, "---FS%s:  close %s %p %i (%.3f)\n", ThreadMark(), path,
               static_cast<void*>(file), static_cast<int>(count), Plat_FloatTime());
}

bool CFsDiagnostics::FindOpenFilePath(CStdFilesystemFile* file, char* dest, int destSize) {
  CAutoLock lock(m_registryMutex);
  for (const OpenFile_t& entry : m_openFiles) {
    if (entry.file != file) continue;
    Q_CopyString(dest, entry.path ? entry.path : "???", destSize);
    return true;
  }
  return false;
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
