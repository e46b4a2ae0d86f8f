// Name normalisation shared by every lookup.
#include <cstring>

#include "core/basefilesystem.h"
#include "rung1/strtools.h"

bool CBaseFileSystem::FixUpPath(const char* fileName, char* dest, int destSize) {
  if (destSize <= 0) return true;
  // A bounded copy without the NUL padding of Q_CopyString: every open passes here.
  const char* src = fileName ? fileName : "";
  const size_t copied = strnlen(src, static_cast<size_t>(destSize) - 1);
  memcpy(dest, src, copied);
  dest[copied] = '\0';
  Q_NormalizeSeparators(dest, '\\');
  Q_CollapseDoubleSeparators(dest);
  if (!Q_IsRootedPath(dest)) {
    Q_ToLower(dest);
    return true;
  }
  // An absolute name keeps the case of its base-path prefix and lowers the rest.
  // Without any "BASE_PATH" search path the prefix is empty (the common case,
  // answered without walking the list).
  if (!m_hasBasePathEntries.load(std::memory_order_acquire)) return true;
  char basePath[MAX_PATH];
  const int length = BuildSearchPathString("BASE_PATH", true, basePath, sizeof(basePath));
  if (length != 0 && basePath[0] && length + 1 < static_cast<int>(strlen(dest))) Q_ToLower(dest + length - 1);
  return true;
}

bool CBaseFileSystem::GetIdleProgress(const void*, float* progress, bool* done) {
  *progress = 0.0f;
  *done = true;
  return true;
}

namespace {
int g_reservedFlag = 0;  // 0 from load on; nothing in the module changes it
}

int CBaseFileSystem::GetReservedFlag() { return g_reservedFlag; }

FsFileNameHandle_t CBaseFileSystem::AddFileNameHandle(const char* path) { return m_fileNames.AddFileName(path); }

FsFileNameHandle_t CBaseFileSystem::FindFileNameHandle(const char* path) { return m_fileNames.FindFileName(path); }

bool CBaseFileSystem::FileNameFromHandle(FsFileNameHandle_t handle, char* dest, int destSize) {
  return m_fileNames.String(handle, dest, destSize);
}
