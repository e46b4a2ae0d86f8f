// File and directory utilities: removing and renaming under the write path,
// directory chains, directory tests, file times, code modules found through the
// search paths, the working directory and file-type names.
#include "core/fileutilities.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "core/basefilesystem.h"
#include "core/searchpathiterator.h"
#include "module/moduleloader.h"
#include "packs/packedstore.h"
#include "platform/posixnames.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {

constexpr int kJoinedPathSize = 512;

// Does a relative name climb above the directory it is taken from ("..\x",
// "a\..\..\x")? Such names would reach past the write path.
bool ClimbsAboveItsDirectory(const char* relativeName) {
  char copy[MAX_PATH];
  Q_CopyString(copy, relativeName, sizeof(copy));
  return !Q_ResolveDotSegments(copy, '\\', true);
}

void FreeNames(PackedStoreNameList& names) {
  for (char* s : names) g_pMemAlloc->Free(s);
  names.clear();
}

// Appends the UTF-16 form of one UTF-8 sequence starting at *p (advanced past it);
// malformed bytes become U+FFFD one at a time.
void AppendUtf16(const unsigned char*& p, std::u16string& out) {
  const unsigned char c = *p;
  int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      length = 0;
      break;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (length == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    out.push_back(u'\xFFFD');
    ++p;
    return;
  }
  p += length;
  if (code >= 0x10000) {
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(code));
  }
}

// The on-disk path of a name written through the file system: an absolute name as
// it is; a relative one under the write path of its path ID, with '\\' separators.
void BuildWriteTarget(CBaseFileSystem* fs, const char* name, const char* pathId, char* dest) {
  if (Q_IsRootedPath(name)) {
    Q_CopyString(dest, name, MAX_PATH);
    return;
  }
  Q_CopyString(dest, fs->ResolveWritePath(name, pathId), MAX_PATH);
  Q_AppendString(dest, name, MAX_PATH, -1);
  Q_NormalizeSeparators(dest, '\\');
}

}  // namespace

int CreateDirectoryChain(const char* target, const std::function<int(const char*)>& makeDirectory) {
  char prefix[kJoinedPathSize];
  const size_t length = strnlen(target, sizeof(prefix) - 1);
  for (size_t i = 1; i < length; ++i) {
    if (target[i] != '\\' || target[i - 1] == ':') continue;
    memcpy(prefix, target, i);
    prefix[i] = '\0';
    makeDirectory(prefix);
  }
  memcpy(prefix, target, length);
  prefix[length] = '\0';
  return makeDirectory(prefix);
}

void FormatFileTimeText(char* dest, int destSize, long fileTime) {
  if (!dest || destSize <= 0) return;
  char text[64];
  const time_t time = static_cast<time_t>(fileTime);
  if (fileTime < 0 || !ctime_r(&time, text)) Q_CopyString(text, "(invalid time)", sizeof(text));
  Q_CopyString(dest, text, destSize);
  const size_t length = strlen(dest);
  if (length > 0 && dest[length - 1] == '\n') dest[length - 1] = '\0';
  dest[destSize - 1] = '\0';
}

void FallbackFileTypeName(const char* path, char16_t* dest, int destBytes) {
  if (!dest || destBytes < 2) return;
  char extension[32];
  Q_CopyExtension(path, extension, sizeof(extension));
  std::u16string wide = u".";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(extension); *p;) AppendUtf16(p, wide);
  const size_t capacity = static_cast<size_t>(destBytes / 2);
  const size_t count = std::min(wide.size(), capacity - 1);
  memcpy(dest, wide.data(), count * sizeof(char16_t));
  dest[count] = 0;
  dest[capacity - 1] = 0;
}

void CBaseFileSystem::RemoveFileFromDisk(const char* fileName, const char* pathId) {
  if (!fileName) return;
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&fileName, &pathId, idScratch);
  char target[MAX_PATH];
  BuildWriteTarget(this, fileName, pathId, target);
  if ((!Q_IsRootedPath(fileName) && ClimbsAboveItsDirectory(fileName)) || PlatformRemove(target) != 0)
    PrintFsWarning(FILESYSTEM_WARNING, "Unable to remove %s!\n", target);
}

bool CBaseFileSystem::RenameFileOnDisk(const char* oldName, const char* newName, const char* pathId) {
  if (!oldName || !newName) return false;
  char oldPathId[MAX_PATH];
  Q_CopyString(oldPathId, pathId, sizeof(oldPathId));
  const char* oldId = pathId ? oldPathId : nullptr;
  char oldScratch[MAX_PATH], newScratch[MAX_PATH];
  SplitPathIdPrefix(&oldName, &oldId, oldScratch);
  SplitPathIdPrefix(&newName, &pathId, newScratch);

  char oldPath[MAX_PATH];
  if (!ResolveFullPath(oldName, oldId, oldPath, sizeof(oldPath), FILTER_NONE, nullptr))
    FixUpPath(oldName, oldPath, sizeof(oldPath));
  char newPath[MAX_PATH];
  BuildWriteTarget(this, newName, pathId, newPath);
  const bool climbs = (!Q_IsRootedPath(oldName) && ClimbsAboveItsDirectory(oldName)) ||
                      (!Q_IsRootedPath(newName) && ClimbsAboveItsDirectory(newName));
  if (!climbs) {
    char directory[MAX_PATH];
    Q_CopyString(directory, newPath, sizeof(directory));
    Q_CutLastComponent(directory);
    if (directory[0]) CreateDirectoryPath(directory, pathId);
    if (PlatformRename(oldPath, newPath) == 0) return true;
  }
  PrintFsWarning(FILESYSTEM_WARNING, "Unable to rename %s to %s!\n", oldPath, newPath);
  return false;
}

int CBaseFileSystem::CreateDirectoryPath(const char* path, const char* pathId) {
  if (!path) return -1;
  // The "//ID/" prefix is taken off before the name is fixed: fixing turns it into
  // a rooted "\\ID\" that would be created at the top of the disk.
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&path, &pathId, idScratch);
  char fixed[MAX_PATH];
  FixUpPath(path, fixed, sizeof(fixed));
  char target[MAX_PATH];
  BuildWriteTarget(this, fixed, pathId, target);
  return CreateDirectoryChain(target, [](const char* directory) { return PlatformMkdir(directory); });
}

bool CBaseFileSystem::IsDirectoryPath(const char* path, const char* pathId) {
  if (!path) return false;
  char copy[MAX_PATH];
  Q_CopyString(copy, path, sizeof(copy));
  const size_t length = strlen(copy);
  if (length > 0 && Q_IsPathSeparator(copy[length - 1])) copy[length - 1] = '\0';
  const char* name = copy;
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&name, &pathId, idScratch);
  FsStat_t st{};
  if (Q_IsRootedPath(name)) return FS_stat(name, &st, nullptr) == 0 && (st.mode & FS_STAT_DIRECTORY) != 0;

  char storeName[MAX_PATH];  // packed-store directories are named with '/'
  Q_CopyString(storeName, name, sizeof(storeName));
  Q_NormalizeSeparators(storeName, '/');
  CSearchPathIterator it(this, &name, pathId, FILTER_CULLPACK);
  for (const CSearchPathEntry* entry = it.Next(); entry; entry = it.Next()) {
    if (CPackedStoreRefCount* store = entry->PackedStore()) {
      PackedStoreNameList directories, files;
      store->ListEverything(directories, files, false);
      bool found = false;
      for (const char* d : directories) found = found || Q_CompareNoCase(d, storeName) == 0;
      FreeNames(directories);
      FreeNames(files);
      if (found) return true;
      continue;
    }
    char joined[kJoinedPathSize];
    Q_FormatString(joined, sizeof(joined), "%s%s", entry->m_pathText, name);
    Q_NormalizeSeparators(joined, '\\');
    if (FS_stat(joined, &st, nullptr) == 0 && (st.mode & FS_STAT_DIRECTORY) != 0) return true;
  }
  return false;
}

void CBaseFileSystem::FormatFileTime(char* dest, int destSize, long fileTime) {
  FormatFileTimeText(dest, destSize, fileTime);
}

void* CBaseFileSystem::LoadModuleFromSearchPaths(const char* fileName, const char* pathId, bool) {
  if (!fileName) return nullptr;
  if (m_diagnostics.BatchLogOpen()) m_diagnostics.LogModuleLoad(fileName);
  if (!pathId) pathId = "EXECUTABLE_PATH";
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&fileName, &pathId, idScratch);
  const PathSymbol_t idSymbol = InternPathId(pathId);

  // The list as it stands (a shared copy: entries stay valid whatever changes).
  const CSearchPathSnapshotRef entries = SharedSearchPaths();
  for (const CSearchPathEntry& entry : *entries) {
    if (entry.Pack() || SkipsEntryForPathId(entry, idSymbol)) continue;
    char joined[MAX_PATH];
    Q_FormatString(joined, sizeof(joined), "%s%s", entry.m_pathText, fileName);
    // Directory texts are lower-cased: load the file under its real spelling.
    if (Q_IsRootedPath(joined)) {
      char withExtension[MAX_PATH];
      Q_CopyString(withExtension, joined, sizeof(withExtension));
      Q_ReplaceExtension(withExtension, ".so", sizeof(withExtension));
      char real[PLATFORM_MAX_REAL_PATH];
      if (PlatformResolveRealPath(withExtension, real, sizeof(real))) Q_CopyString(joined, real, sizeof(joined));
    }
    if (void* module = LoadDynamicModule(joined, 0)) return module;
  }
  return LoadDynamicModule(fileName, 0);
}

void CBaseFileSystem::UnloadModuleHandle(void* module) { UnloadDynamicModule(module); }

bool CBaseFileSystem::GetWorkingDirectory(char* dest, int destSize) {
  if (!dest || destSize <= 0 || !getcwd(dest, static_cast<size_t>(destSize))) return false;
  Q_NormalizeSeparators(dest, '\\');
  Q_RemoveTrailingSeparator(dest);
  return true;
}

bool CBaseFileSystem::GetFileTypeName(const char* path, char16_t* dest, int destBytes) {
  // This platform has no shell service that names file types: always the fallback.
  FallbackFileTypeName(path, dest, destBytes);
  return false;
}

long CBaseFileSystem::GetNewestFileTime(const char* fileName, const char* pathId) {
  return WalkFileTimes(fileName, pathId, true);
}
