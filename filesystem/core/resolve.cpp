// Resolving names: full paths on disk or inside packs, names relative to a search
// path, and questions about a file (exists, writable, modification time).
#include <cstring>

#include "core/basefilesystem.h"
#include "core/searchpathiterator.h"
#include "packs/packedstore.h"
#include "packs/packfile.h"
#include "rung0/dbg.h"
#include "rung1/strtools.h"

namespace {

constexpr int kFullNameSize = 512;

// No separator is put between the two parts, so the directory text must already end in one. Only
// the joined result is normalised; both inputs stay untouched.
void JoinCandidate(const char* directory, const char* name, char* out, int size) {
  Q_CopyString(out, directory, size);
  Q_AppendString(out, name, size, -1);
  Q_NormalizeSeparators(out, '\\');
}

}  // namespace

// Walks the search path and stops at the first entry that holds the name, giving dest, or null
// when none does. The pathType bits add up: 1 for a pack, 2 for a map pack instead, 4 for a
// flagged entry, so a flagged map pack gives 6.
const char* CBaseFileSystem::ResolveFullPath(const char* fileName, const char* pathId, char* dest, int destSize,
                                             int filter, int* pathType) {
  if (pathType) *pathType = 0;
  char name[MAX_PATH];
  FixUpPath(fileName, name, sizeof(name));
  // Filled before the search, so after a null return dest still holds the fixed-up name rather
  // than stale bytes.
  Q_CopyString(dest, name, destSize);

  // The iterator gets the address of this pointer and may move it, so the loop reads searchName,
  // not name.
  const char* searchName = name;
  CSearchPathIterator it(this, &searchName, pathId, filter);
  for (const CSearchPathEntry* entry = it.Next(); entry; entry = it.Next()) {
    if (CPackFile* pack = entry->Pack()) {
      int index;
      uint64_t offset;
      uint32_t size;
      // Only the yes or no matters here; index, offset and size are required outputs that go
      // unused.
      if (!pack->FindEntry(searchName, &index, &offset, &size)) continue;
      if (pathType) *pathType |= (pack->m_isMapPack ? 2 : 1) | (entry->m_flag ? 4 : 0);
      // The 1 is the joining separator, and the strict comparison below leaves room for the
      // terminator: 10 characters of pack name and 5 of file name need 16, which fits a buffer of
      // 17 but not one of 16.
      const size_t needed = strlen(searchName) + pack->m_fileName.size() + 1;
      if (needed < static_cast<size_t>(destSize)) {
        Q_CopyString(dest, pack->m_fileName.c_str(), destSize);
        if (!pack->m_fileName.empty() && !Q_IsPathSeparator(pack->m_fileName.back()))
          Q_AppendString(dest, "\\", destSize, -1);
        Q_AppendString(dest, searchName, destSize, -1);
        return dest;
      }
      Warning("File %s was found in %s, but resulting abs filename won't fit in callers buffer of %d bytes\n",
              searchName, pack->m_fileName.c_str(), destSize);
      // A hit that does not fit ends the search, since going on could return a different file from
      // a later entry. The pathType bits are already set by then.
      return nullptr;
    }
    if (CPackedStoreRefCount* store = entry->PackedStore()) {
      if (store->LookupEntry(searchName).archiveIndex == -1) continue;
      const size_t needed = strlen(searchName) + strlen(store->FullPath()) + 1;
      if (needed >= static_cast<size_t>(destSize)) {
        Warning("File %s was found in %s, but resulting abs filename won't fit in callers buffer of %d bytes\n",
                searchName, store->FullPath(), destSize);
        return nullptr;
      }
      Q_CopyString(dest, store->FullPath(), destSize);
      Q_AppendString(dest, "\\", destSize, -1);
      Q_AppendString(dest, searchName, destSize, -1);
      Q_NormalizeSeparators(dest, '\\');
      return dest;
    }
    char candidate[kFullNameSize];
    JoinCandidate(entry->m_pathText, searchName, candidate, sizeof(candidate));
    if (BackendPathExists(candidate)) {  // the backend stat's verdict, without the stat where it can
      Q_CopyString(dest, candidate, destSize);
      if (pathType && entry->m_flag) *pathType |= 4;
      return dest;
    }
  }
  return nullptr;
}

const char* CBaseFileSystem::ResolveLocalPath(const char* fileName, char* dest, int destSize) {
  return ResolveFullPath(fileName, nullptr, dest, destSize, FILTER_NONE, nullptr);
}

// Compares lowercased, backslashed copies, so the relative name comes out in that form:
// "C:/Game/Maps/A.bsp" under "c:\game\" gives "maps\a.bsp". The first matching entry wins, not the
// longest. Without a match dest keeps fullPath as it was given and the result is false.
bool CBaseFileSystem::MakeRelativePath(const char* fullPath, const char* pathId, char* dest, int destSize) {
  if (!fullPath || !*fullPath) {
    Q_CopyString(dest, "", destSize);
    return false;
  }
  Q_CopyString(dest, fullPath, destSize);
  char full[kFullNameSize];
  Q_CopyString(full, fullPath, sizeof(full));
  Q_ToLower(full);
  Q_NormalizeSeparators(full, '\\');
  const PathSymbol_t idSymbol = InternPathId(pathId);

  // The shared copy of the list: safe while the main thread changes the list.
  const CSearchPathSnapshotRef paths = SharedSearchPaths();
  for (const CSearchPathEntry& entry : *paths) {
    if (entry.IsMapPack() || SkipsEntryForPathId(entry, idSymbol)) continue;
    char dir[kFullNameSize];
    Q_CopyString(dir, entry.m_pathText, sizeof(dir));
    Q_ToLower(dir);
    Q_NormalizeSeparators(dir, '\\');
    const int length = static_cast<int>(strlen(dir));
    if (Q_CompareNoCaseN(full, dir, length) == 0) {
      // The rest starts right after the directory text, so that text's own trailing separator
      // keeps a leading one out of the result.
      Q_CopyString(dest, full + length, destSize);
      return true;
    }
  }
  return false;
}

bool CBaseFileSystem::MakeRelativePathAnyId(const char* fullPath, char* dest, int destSize) {
  return MakeRelativePath(fullPath, nullptr, dest, destSize);
}

// Decided by a real open, so a file that is present but cannot be opened for reading counts as
// missing.
bool CBaseFileSystem::FileExists(const char* fileName, const char* pathId) {
  FsFileHandle_t file = Open(fileName, "rb", pathId);
  if (!file) return false;
  Close(file);
  return true;
}

// Tests the owner's write bit in the file mode without trying a write. A read-only candidate does
// not end the walk; a later writable one still gives true.
bool CBaseFileSystem::IsFileWritable(const char* fileName, const char* pathId) {
  return ForEachWritableCandidate(fileName, pathId, [this](const char* candidate) {
    FsStat_t st{};
    return FS_stat(candidate, &st, nullptr) == 0 && (st.mode & FS_STAT_OWNER_WRITE) != 0;
  });
}

// Stops at the first candidate whose mode could be changed, so copies further down the search path
// keep theirs.
bool CBaseFileSystem::SetFileWritable(const char* fileName, bool writable, const char* pathId) {
  const int mode = writable ? 0x180 : 0x100;
  return ForEachWritableCandidate(fileName, pathId,
                                  [this, mode](const char* candidate) { return FS_chmod(candidate, mode) == 0; });
}

// An absolute name is its only candidate; a relative one is joined to each
// directory of the walk (zip packs skipped). True at the first candidate that passes.
template <class Test>
bool CBaseFileSystem::ForEachWritableCandidate(const char* fileName, const char* pathId, Test test) {
  if (!fileName) return false;
  char idScratch[MAX_PATH];
  // Both pointers may be changed by the split, so the rooted test and the walk must come after it.
  // The scratch buffer lives until the function returns, as pathId may point into it.
  SplitPathIdPrefix(&fileName, &pathId, idScratch);
  if (Q_IsRootedPath(fileName)) return test(fileName);
  CSearchPathIterator it(this, &fileName, pathId, FILTER_CULLPACK);
  for (const CSearchPathEntry* entry = it.Next(); entry; entry = it.Next()) {
    char candidate[kFullNameSize];
    JoinCandidate(entry->m_pathText, fileName, candidate, sizeof(candidate));
    if (test(candidate)) return true;
  }
  return false;
}

long CBaseFileSystem::GetFileTime(const char* fileName, const char* pathId) {
  return WalkFileTimes(fileName, pathId, false);
}

// The first non-zero time in search order, or (newest) the largest of all; every
// time taken is logged as a "filetime" access.
long CBaseFileSystem::WalkFileTimes(const char* fileName, const char* pathId, bool newest) {
  if (!fileName) return 0;
  long result = 0;
  CSearchPathIterator it(this, &fileName, pathId, FILTER_NONE);
  char name[MAX_PATH];
  // Copied after the iterator is built, because that may move fileName.
  Q_CopyString(name, fileName, sizeof(name));
  Q_NormalizeSeparators(name, '\\');
  Q_ToLower(name);
  const bool absolute = Q_IsRootedPath(fileName);
  for (const CSearchPathEntry* entry = it.Next(); entry; entry = it.Next()) {
    long time = 0;
    char full[kFullNameSize];
    if (CPackFile* pack = entry->Pack()) {
      int index;
      uint64_t offset;
      uint32_t size;
      // A packed file has no time of its own here; it takes that of the whole pack.
      if (pack->FindEntry(name, &index, &offset, &size)) time = pack->m_fileTime;
    } else if (!entry->PackedStore()) {
      if (absolute)
        Q_CopyString(full, fileName, sizeof(full));
      else
        JoinCandidate(entry->m_pathText, name, full, sizeof(full));
      FsStat_t st{};
      if (FS_stat(full, &st, nullptr) == 0) time = static_cast<long>(st.modifyTime);
    }
    // Zero doubles as "not found", which also passes over packed stores, as they never set a time.
    if (time == 0) continue;
    // Pack hits are not reported, and the path is rebuilt only when a logger is there to receive
    // it.
    if (!entry->Pack() && Diagnostics().HasOperationLoggers()) {
      if (strchr(name, ':'))
        Q_CopyString(full, name, sizeof(full));
      else
        JoinCandidate(entry->m_pathText, name, full, sizeof(full));
      Diagnostics().ReportFileOperation("filetime", full, "");
    }
    // With times 100, 300 and 200 in search order, this returns 100, while a newest walk goes on
    // and ends with 300.
    if (!newest) return time;
    if (time > result) result = time;
  }
  return result;
}
