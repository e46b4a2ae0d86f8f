// Name normalisation shared by every lookup.
#include <cstring>

#include "core/basefilesystem.h"
#include "rung1/strtools.h"

bool CBaseFileSystem::FixUpPath(const char* fileName, char* dest, int destSize) {
  if (destSize <= 0) return true;
  // Every open passes here: one pass copies (cut, without the NUL padding of
  // Q_CopyString), turns separators into '\\' and lowers a relative name. Whether
  // the name is rooted is decided by its first two bytes, which collapsing the
  // separators cannot change; the collapse itself runs only when a run of
  // separators past the first byte occurs.
  const char* src = fileName ? fileName : "";
  const size_t limit = static_cast<size_t>(destSize) - 1;
  // Q_IsRootedPath of what is copied.
  const bool rooted = limit > 0 && src[0] && (src[0] == '\\' || src[0] == '/' || (limit > 1 && src[1] == ':'));
  bool doubled = false;
  size_t i = 0;
  for (bool previousSeparator = false; i < limit && src[i]; ++i) {
    char c = src[i];
    const bool separator = c == '\\' || c == '/';
    if (separator) {
      c = '\\';
      doubled = doubled || (previousSeparator && i > 1);
    } else if (!rooted && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    previousSeparator = separator;
    dest[i] = c;
  }
  dest[i] = '\0';
  if (doubled) Q_CollapseDoubleSeparators(dest);
  if (!rooted) return true;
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
