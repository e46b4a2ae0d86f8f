// Opening files: the write path, absolute names (also "container\inner" names of
// mounted packs) and relative names through the search paths.
#include <algorithm>
#include <cstring>

#include "backend/win32readonlyfile.h"
#include "core/backendoptions.h"
#include "core/basefilesystem.h"
#include "core/filehandle.h"
#include "core/hotpath.h"
#include "core/searchpathiterator.h"
#include "filesystem/ifilewhitelist.h"
#include "packs/packedstore.h"
#include "platform/namewords.h"
#include "platform/posixnames.h"
#include "packs/packfile.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {

constexpr int kFullNameSize = 512;

char* HeapCopy(const char* text) { return Q_DuplicateString(text); }

}  // namespace

QFS_HOT FsFileHandle_t CBaseFileSystem::Open(const char* fileName, const char* options, const char* pathId) {
  return Open(fileName, options, 0, pathId, nullptr);
}

QFS_HOT FsFileHandle_t CBaseFileSystem::Open(const char* fileName, const char* options, int flags, const char* pathId,
                                             char** resolvedName) {
  if (!fileName) return nullptr;
  if (!options) options = "rb";
  CFsDiagnostics::ReportSyncOpen(fileName);

  char idScratch[MAX_PATH];
  if (fileName[0] == '/' && fileName[1] == '/') SplitPathIdPrefix(&fileName, &pathId, idScratch);
  bool reads = false, updates = false;  // 'r' and '+' in the mode
  if (options[0] == 'r' && options[1] == 'b' && !options[2]) {
    reads = true;  // the usual mode, without the loop
  } else {
    for (const char* c = options; *c; ++c) {
      reads |= *c == 'r';
      updates |= *c == '+';
    }
  }
  if (!reads || updates) return OpenForWrite(fileName, options, pathId);
  return OpenForRead(fileName, options, flags, pathId, resolvedName);
}

FsFileHandle_t CBaseFileSystem::OpenForWrite(const char* fileName, const char* options, const char* pathId) {
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&fileName, &pathId, idScratch);
  char fullName[MAX_PATH];
  if (Q_IsRootedPath(fileName)) {
    Q_CopyString(fullName, fileName, sizeof(fullName));
  } else {
    Q_CopyString(fullName, ResolveWritePath(fileName, pathId), sizeof(fullName));
    Q_AppendString(fullName, fileName, sizeof(fullName), -1);
    Q_NormalizeSeparators(fullName, '\\');
  }
  int64_t size = 0;
  CStdFilesystemFile* file = OpenBackendFile(fullName, options, 0, &size);
  if (!file) return nullptr;
  auto* handle = new CFileHandle(this);
  handle->m_backendFile = file;
  handle->m_size = size;
  return handle;
}

CFileHandle* CBaseFileSystem::OpenFromStore(CPackedStoreRefCount* store, const char* name) {
  PackedStoreFileHandle_t found = store->LookupEntry(name);
  if (found.archiveIndex == -1) return nullptr;
  auto* handle = new CFileHandle(this);
  handle->m_packedStoreFile = found;
  handle->m_size = found.size;
  store->AddRef();  // the caller's snapshot or list entry holds one, so the count is live
  handle->m_packedStoreRef = store;
  return handle;
}

namespace {

// A native backend file is made inside its handle (CLooseFileHandle), which is
// allocated only once the open has succeeded.
struct LooseFilePlacement {
  CBaseFileSystem* fs;
  CLooseFileHandle* handle = nullptr;
};
static_assert(sizeof(CWin32ReadOnlyFile) <= CLooseFileHandle::kFileStorageSize);
static_assert(alignof(CWin32ReadOnlyFile) <= 16);

QFS_HOT void* PlaceLooseFile(void* context, size_t size) {
  auto* placement = static_cast<LooseFilePlacement*>(context);
  if (size > CLooseFileHandle::kFileStorageSize || placement->handle) return nullptr;
  placement->handle = new CLooseFileHandle(placement->fs);
  return placement->handle->FileStorage();
}

}  // namespace

// In line in its two callers: a directory entry's open makes one call less.
[[gnu::always_inline]] inline CFileHandle* CBaseFileSystem::OpenLooseFile(const char* fullName, const char* options,
                                                                          int flags, bool nameIsFixed,
                                                                          size_t fixedNameLength) {
  int64_t size = 0;
  LooseFilePlacement placement{this};
  // The size waits for its first need (CFileHandle::Size): a hit costs the open alone.
  CStdFilesystemFile* file;
  if (nameIsFixed) {
    // OpenBackendFile's own work for a fixed name, here in line (one frame less).
    file = BackendOpenFile(fullName, options, flags, &size,
                           CurrentBackendOptions(true, &PlaceLooseFile, &placement, fixedNameLength));
  } else {
    file = OpenBackendFile(fullName, options, flags, &size, false, true, &PlaceLooseFile, &placement);
  }
  if (!file) {
    delete placement.handle;  // holds no file: the room is taken only for a file being made
    return nullptr;
  }
  if (m_diagnostics.BatchLogOpen()) m_diagnostics.LogLooseFile(fullName);
  if (m_fsDebug) m_diagnostics.DebugLooseOpen(fullName);
  CFileHandle* handle = placement.handle;
  if (!handle) handle = new CFileHandle(this);  // a stdio file, allocated on its own
  handle->m_backendFile = file;
  handle->m_size = size;
  return handle;
}

void CBaseFileSystem::NoteTrackedOpen(const char* name, const CSearchPathEntry& entry, CFileHandle* handle) {
  if (handle->IsPackedStoreFile())
    m_tracker.NotePackedStoreFileOpened(name, entry.PathIdText(), entry.m_storeId, handle->m_packedStoreFile);
  else
    m_tracker.NoteFileOpened(name, entry.PathIdText(), entry.m_storeId, handle->m_backendFile,
                             handle->m_backendFile ? handle->BackendFileSize() : handle->m_size);
}

QFS_HOT FsFileHandle_t CBaseFileSystem::OpenForRead(const char* fileName, const char* options, int flags,
                                                    const char* pathId, char** resolvedName) {
  char name[MAX_PATH];
  FixUpPath(fileName, name, sizeof(name));
  CFileHandle* memoryHandle = nullptr;
  if (OpenMemoryFile(name, options, pathId, &memoryHandle)) [[unlikely]] {
    if (resolvedName) *resolvedName = nullptr;
    return memoryHandle;
  }
  // 1: the file may only come from a trusted search path.
  IFileWhitelist* whitelist = m_whitelist.load(std::memory_order_acquire);
  const int whitelistVerdict = whitelist ? whitelist->ClassifyFile(name) : 0;
  if (resolvedName) *resolvedName = nullptr;

  if (Q_IsRootedPath(name)) [[unlikely]] return OpenAbsolute(name, options, flags, resolvedName);

  CSearchPathIterator it(this, CSearchPathIterator::RelativeName{name}, pathId, FILTER_NONE);
  CPlatformLookupBatch lookupBatch;  // one freshness check for the whole walk
  const size_t nameLength = strlen(name);
  // Names the backend may cut or spell otherwise are opened directory by directory.
  const bool probeRuns = !namewords::HasEitherByte(name, nameLength, '\r', '\n');
  // A directory whose joined name fits: its open tries exactly that file.
  const auto probeable = [&](const CSearchPathEntry& entry) {
    return !entry.Pack() && !entry.PackedStore() && entry.PathTextLength() + nameLength < kFullNameSize;
  };

  // Opens the name from one entry; a handle only when it may be used.
  const auto tryEntry = [&](const CSearchPathEntry& entry) QFS_HOT -> CFileHandle* {
    CFileHandle* handle = nullptr;
    char* resolved = nullptr;
    // Directories first in the code (packs and stores take one jump more).
    if (CPackFile* pack = entry.Pack()) [[unlikely]] {
      handle = pack->OpenEntry(name, options);
      if (handle && resolvedName) {
        char full[kFullNameSize + 10];
        Q_FormatString(full, sizeof(full), "%s%c%s", pack->m_fileName.c_str(), '\\', name);
        resolved = HeapCopy(full);
      }
    } else if (CPackedStoreRefCount* store = entry.PackedStore()) [[unlikely]] {
      handle = OpenFromStore(store, name);
      if (handle) {
        if (resolvedName) resolved = HeapCopy(name);
        CFsDiagnostics::LogOpenedFile(kOpenedFilePacked, name, store->BaseName());
      }
    } else {
      // "%s%s" of the directory text and the name (cut to fit). Both have '\\'
      // separators already (directory texts are stored so, the name is fixed).
      char full[kFullNameSize];
      const size_t dirLength = std::min(entry.PathTextLength(), sizeof(full) - 1);
      const size_t partLength = std::min(nameLength, sizeof(full) - 1 - dirLength);
      memcpy(full, entry.m_pathText, dirLength);
      memcpy(full + dirLength, name, partLength);
      full[dirLength + partLength] = '\0';
      // The index may know the directory by its (interned) text's address.
      if (dirLength == entry.PathTextLength()) lookupBatch.NextNameJoinedTo(entry.m_pathText, dirLength);
      handle = OpenLooseFile(full, options, flags, true, dirLength + partLength);
      if (handle) {
        if (resolvedName) resolved = HeapCopy(full);
        CFsDiagnostics::LogOpenedFile(kOpenedFileLoose, name, full);
      }
    }
    if (!handle) return nullptr;
    if (entry.m_trusted || whitelistVerdict != 1) {
      if (resolvedName) *resolvedName = resolved;
      NoteOpenToTracker(name, entry, handle);
      return handle;
    }
    // Refused: this copy is not from a trusted source; look further.
    m_tracker.NoteRefusedFile(name, entry.PathIdText(), entry.m_storeId);
    delete handle;
    g_pMemAlloc->Free(resolved);
    return nullptr;
  };

  // A run of directories in a row is asked of the name index at once: the
  // directories it proves lack the name are passed over without an open. A walk
  // that finds no run never touches its arrays.
  constexpr size_t kMaxRun = 32;
  const auto openRun = [&](const CSearchPathEntry* first, const CSearchPathEntry* second) -> CFileHandle* {
    const CSearchPathEntry* run[kMaxRun];
    const char* dirs[kMaxRun];
    run[0] = first;
    dirs[0] = first->m_pathText;
    run[1] = second;
    dirs[1] = second->m_pathText;
    size_t dirCount = 2;
    const size_t count = 2 + it.CollectRun(run + 2, kMaxRun - 2, [&](const CSearchPathEntry& next) {
                           if (!probeable(next)) return false;
                           dirs[dirCount++] = next.m_pathText;  // taken: CollectRun asks only for what it takes
                           return true;
                         });
    for (size_t i = lookupBatch.FirstCandidate(dirs, count, name, nameLength); i < count; ++i) {
      if (CFileHandle* handle = tryEntry(*run[i])) return handle;
    }
    return nullptr;
  };

  while (const CSearchPathEntry* entry = it.Next()) {
    const CSearchPathEntry* second = nullptr;
    // A directory alone (the next entry is not one to probe with it) is opened as it is.
    if (!probeRuns || !probeable(*entry) || !it.CollectRun(&second, 1, probeable)) {
      if (CFileHandle* handle = tryEntry(*entry)) return handle;
      continue;
    }
    if (CFileHandle* handle = openRun(entry, second)) return handle;
  }
  CFsDiagnostics::LogOpenedFile(kOpenedFileFailed, name, "");
  return nullptr;
}

FsFileHandle_t CBaseFileSystem::OpenAbsolute(const char* name, const char* options, int flags,
                                             char** resolvedName) {
  char full[kFullNameSize];
  Q_CopyString(full, name, sizeof(full));
  Q_NormalizeSeparators(full, '\\');

  // "container.ext\inner": a file inside a mounted pack or packed store.
  const char* marker = nullptr;
  for (const char* ext : {".zip\\", ".bsp\\", ".qpk\\"}) {
    marker = Q_FindNoCase(full, ext);
    if (marker) break;
  }
  if (!marker || !marker[5]) {
    // A loose file, opened as a directory entry's candidate would be.
    CFileHandle* handle = OpenLooseFile(full, options, flags, false);
    if (handle) {
      if (resolvedName) *resolvedName = HeapCopy(full);
      CFsDiagnostics::LogOpenedFile(kOpenedFileLoose, name, full);
    }
    return handle;
  }

  char container[kFullNameSize];
  Q_CopyString(container, full, static_cast<int>(marker - full) + 5);  // through the extension
  const char* inner = marker + 5;

  CFileHandle* handle = nullptr;
  // The shared copy of the list: its references keep each pack and store alive
  // while it is asked, whatever the main thread does to the list meanwhile.
  const CSearchPathSnapshotRef paths = SharedSearchPaths();
  const CSearchPathEntry* from = nullptr;
  for (const CSearchPathEntry& entry : *paths) {
    if (CPackedStoreRefCount* store = entry.PackedStore()) {
      if (Q_CompareNoCase(store->FullPath(), container) != 0) continue;
      handle = OpenFromStore(store, inner);
      from = &entry;
      break;
    }
    if (CPackFile* pack = entry.Pack()) {
      if (Q_CompareNoCase(pack->m_fileName.c_str(), container) != 0) continue;
      handle = pack->OpenEntry(inner, options);
      from = &entry;
      break;
    }
  }
  if (handle && resolvedName) *resolvedName = HeapCopy(name);
  if (handle) NoteOpenToTracker(inner, *from, handle);
  return handle;
}
