#include "find/findrecord.h"

#include <algorithm>
#include <cstring>

#include "rung0/memalloc.h"

namespace {
inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

void FreeNames(PackedStoreNameList& names, size_t from) {
  for (size_t i = from; i < names.size(); ++i) g_pMemAlloc->Free(names[i]);
  names.clear();
}
}  // namespace

size_t FindNameNoCaseHash::operator()(std::string_view s) const {
  uint64_t h = 14695981039346656037ull;  // FNV-1a over folded bytes
  for (char c : s) h = (h ^ Fold(static_cast<unsigned char>(c))) * 1099511628211ull;
  return static_cast<size_t>(h);
}

bool FindNameNoCaseEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void FindRecord_t::Reset() {
  current = FsFindData_t{};
  searchPathPosition = -1;
  wildcard.clear();
  backendHandle = -1;
  visitedStores.clear();
  currentStoreId = 0;
  pathIdFilter = PATH_SYMBOL_INVALID;
  returnedNames.clear();
  FreeNames(pendingFiles, nextPendingFile);
  FreeNames(pendingDirectories, nextPendingDirectory);
  nextPendingFile = nextPendingDirectory = 0;
  searchPaths.reset();
}

bool FindRecord_t::TakePendingStoreMatch() {
  char* taken;
  if (nextPendingFile < pendingFiles.size()) {
    taken = pendingFiles[nextPendingFile++];
    current.dwFileAttributes = 0;
  } else if (nextPendingDirectory < pendingDirectories.size()) {
    taken = pendingDirectories[nextPendingDirectory++];
    current.dwFileAttributes = FS_FILE_ATTRIBUTE_DIRECTORY;
  } else {
    return false;
  }
  // Store paths use '/'; the match is the last component.
  const char* name = taken;
  for (const char* p = taken; *p; ++p)
    if ((*p == '/' || *p == '\\') && p[1]) name = p + 1;
  const size_t length = strnlen(name, sizeof(current.cFileName) - 1);
  memcpy(current.cFileName, name, length);
  current.cFileName[length] = '\0';
  g_pMemAlloc->Free(taken);
  // Drop the spent arrays once both are used up, so that the next store starts afresh.
  if (!HasPendingStoreMatch()) {
    pendingFiles.clear();
    pendingDirectories.clear();
    nextPendingFile = nextPendingDirectory = 0;
  }
  return true;
}

FsFindHandle_t CFindRecordPool::Take(FindRecord_t** record) {
  CAutoLock lock(m_lock);
  int index;
  if (!m_free.empty()) {
    index = m_free.back();
    m_free.pop_back();
  } else {
    if (static_cast<int>(m_records.size()) >= kMaxRecords) {
      *record = nullptr;
      return FS_INVALID_FIND_HANDLE;
    }
    m_records.push_back(std::make_unique<FindRecord_t>());
    index = static_cast<int>(m_records.size() - 1);
  }
  FindRecord_t* r = m_records[index].get();
  r->inUse = true;
  *record = r;
  return index;
}

FindRecord_t* CFindRecordPool::Lookup(FsFindHandle_t handle) {
  CAutoLock lock(m_lock);
  if (handle < 0 || static_cast<size_t>(handle) >= m_records.size()) return nullptr;
  FindRecord_t* r = m_records[handle].get();
  return r->inUse ? r : nullptr;
}

FindRecord_t* CFindRecordPool::Claim(FsFindHandle_t handle) {
  CAutoLock lock(m_lock);
  if (handle < 0 || static_cast<size_t>(handle) >= m_records.size()) return nullptr;
  FindRecord_t* r = m_records[handle].get();
  if (!r->inUse) return nullptr;
  r->inUse = false;
  return r;
}

void CFindRecordPool::Release(FsFindHandle_t handle, FindRecord_t* record) {
  record->Reset();  // outside the lock: frees memory; no one else reaches the record now
  CAutoLock lock(m_lock);
  m_free.push_back(static_cast<uint16_t>(handle));
}

int CFindRecordPool::OpenCount() {
  CAutoLock lock(m_lock);
  return static_cast<int>(m_records.size() - m_free.size());
}
