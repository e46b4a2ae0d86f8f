// Finding files: one merged enumeration over the search paths.
//
// A find walks the search paths in order, plain directories through the backend's
// find and packed stores through the store's matcher (zip packs are not
// enumerated), and reports each name once: a name already reported by an earlier
// search path, compared without case, is skipped. A rooted wildcard searches its
// one directory and ignores the path ID.
#include <cstring>

#include "core/basefilesystem.h"
#include "find/findrecord.h"
#include "rung1/strtools.h"

namespace {

constexpr int kJoinedPathSize = 512;

// The find's own path-ID rule: zip packs never take part; without a path ID the
// request-only entries are left out; "BSP" takes no entry at all (map packs are
// zips); otherwise only entries of that path ID. Each store is walked once.
bool SkipsEntry(FindRecord_t& r, const CSearchPathEntry& entry) {
  if (entry.Pack()) return true;
  if (r.pathIdFilter == PATH_SYMBOL_INVALID) {
    if (entry.IsRequestOnly()) return true;
  } else if (r.pathIdFilter == g_PathIdBsp || entry.PathIdSymbol() != r.pathIdFilter) {
    return true;
  }
  for (int id : r.visitedStores)
    if (id == entry.m_storeId) return true;
  r.visitedStores.push_back(entry.m_storeId);
  return false;
}

// Starts the entry's part of the find; true when it made a match current.
bool StartEntry(CBaseFileSystem* fs, FindRecord_t& r, const CSearchPathEntry& entry) {
  if (CPackedStoreRefCount* store = entry.PackedStore()) {
    store->ListMatching(r.wildcard.c_str(), r.pendingDirectories, r.pendingFiles, true);
    r.returnedNames.Reserve(r.returnedNames.Size() + r.pendingFiles.size() + r.pendingDirectories.size());
    if (!r.TakePendingStoreMatch()) return false;
    r.currentStoreId = entry.m_storeId;
    return true;
  }
  char joined[kJoinedPathSize];
  Q_FormatString(joined, sizeof(joined), "%s%s", entry.m_pathText, r.wildcard.c_str());
  Q_NormalizeSeparators(joined, '\\');
  r.backendHandle = fs->FS_FindFirstFile(joined, &r.current);
  r.currentStoreId = entry.m_storeId;
  return r.backendHandle != -1;
}

// Walks from `position` on until an entry yields a match; false at the end of the list.
bool WalkFrom(CBaseFileSystem* fs, FindRecord_t& r, int position) {
  const std::vector<CSearchPathEntry>& entries = *r.searchPaths;
  for (; position < static_cast<int>(entries.size()); ++position) {
    r.searchPathPosition = position;
    const CSearchPathEntry& entry = entries[position];
    if (SkipsEntry(r, entry)) continue;
    if (StartEntry(fs, r, entry)) return true;
  }
  r.searchPathPosition = static_cast<int>(entries.size());
  return false;
}

// The next match, duplicates included; false when there is none.
bool Advance(CBaseFileSystem* fs, FindRecord_t& r) {
  if (r.backendHandle != -1 && fs->FS_FindNextFile(r.backendHandle, &r.current)) return true;
  if (r.TakePendingStoreMatch()) return true;
  if (r.searchPathPosition < 0) return false;
  if (r.backendHandle != -1) {
    fs->FS_FindClose(r.backendHandle);
    r.backendHandle = -1;
  }
  return WalkFrom(fs, r, r.searchPathPosition + 1);
}

}  // namespace

const char* CBaseFileSystem::FindFirstInternal(const char* wildCard, const char* pathId, FsFindHandle_t* handle,
                                               int* storeId) {
  FsFindHandle_t ignored;
  if (!handle) handle = &ignored;
  *handle = FS_INVALID_FIND_HANDLE;
  if (!wildCard) return nullptr;
  FindRecord_t* r;
  const FsFindHandle_t index = m_findRecords.Take(&r);
  if (index == FS_INVALID_FIND_HANDLE) return nullptr;
  if (pathId) r->pathIdFilter = InternPathId(pathId);

  char fixed[MAX_PATH];
  FixUpPath(wildCard, fixed, sizeof(fixed));
  r->wildcard = fixed;

  bool found;
  if (Q_IsRootedPath(fixed)) {
    r->searchPathPosition = -1;
    r->backendHandle = FS_FindFirstFile(fixed, &r->current);
    found = r->backendHandle != -1;
  } else {
    r->searchPaths = SharedSearchPaths();
    found = WalkFrom(this, *r, 0);
  }
  if (!found) {
    if (FindRecord_t* claimed = m_findRecords.Claim(index)) m_findRecords.Release(index, claimed);
    return nullptr;
  }
  r->returnedNames.Insert(r->current.cFileName);
  if (storeId) *storeId = r->currentStoreId;
  *handle = index;
  return r->current.cFileName;
}

const char* CBaseFileSystem::FindFirst(const char* wildCard, FsFindHandle_t* handle) {
  return FindFirstInternal(wildCard, nullptr, handle, nullptr);
}

const char* CBaseFileSystem::FindFirstWithPathId(const char* wildCard, const char* pathId, FsFindHandle_t* handle) {
  return FindFirstInternal(wildCard, pathId, handle, nullptr);
}

const char* CBaseFileSystem::FindNext(FsFindHandle_t handle) {
  FindRecord_t* r = m_findRecords.Lookup(handle);
  if (!r) return nullptr;
  while (Advance(this, *r)) {
    if (r->returnedNames.Insert(r->current.cFileName)) return r->current.cFileName;
  }
  return nullptr;
}

bool CBaseFileSystem::FindMatchIsDirectory(FsFindHandle_t handle) {
  FindRecord_t* r = m_findRecords.Lookup(handle);
  return r && (r->current.dwFileAttributes & FS_FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void CBaseFileSystem::FindEnd(FsFindHandle_t handle) {
  FindRecord_t* r = m_findRecords.Claim(handle);
  if (!r) return;
  if (r->backendHandle != -1) FS_FindClose(r->backendHandle);
  r->backendHandle = -1;
  m_findRecords.Release(handle, r);
}

void CBaseFileSystem::EndAllFinds() {
  for (FsFindHandle_t handle : m_findRecords.OpenHandles()) {
    FindRecord_t* r = m_findRecords.Claim(handle);
    if (!r) continue;
    // Not closed here: at unload the backend's table of finds may already be gone,
    // and it closes the finds it still holds itself.
    r->backendHandle = -1;
    m_findRecords.Release(handle, r);
  }
}
