/*
 * Keeps the state of finds between calls: which names were returned, which packed-store matches
 * still wait, and which handles are open. A handle is an index into the pool's records. Take opens
 * a record, Lookup reaches it while open, and closing takes two steps: Claim ends its use, then
 * Release empties it and frees the index. The name set is a hash table whose slots refer to text
 * kept in one shared array.
 */
#include "find/findrecord.h"

#include <algorithm>
#include <cstring>

#include "rung0/memalloc.h"

namespace {
inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Names before `from` were freed when TakePendingStoreMatch took them, but their pointers are
// still in the list, so starting at 0 would free them twice.
void FreeNames(PackedStoreNameList& names, size_t from) {
  for (size_t i = from; i < names.size(); ++i) g_pMemAlloc->Free(names[i]);
  names.clear();
}

uint32_t FoldedHash(const char* s, size_t length) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a over folded bytes
  for (size_t i = 0; i < length; ++i) h = (h ^ Fold(static_cast<unsigned char>(s[i]))) * 1099511628211ull;
  // Finalised, so that names differing only in their last bytes spread over the table.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  // Bit 0 is forced on because a hash of 0 marks an empty slot; slot positions therefore come from
  // hash >> 1.
  return static_cast<uint32_t>(h) | 1;
}
}  // namespace

bool CFindNameSet::Equal(const Slot& slot, const char* name, size_t length) const {
  const char* text = m_text.data() + slot.offset;
  for (size_t i = 0; i < length; ++i)
    if (Fold(static_cast<unsigned char>(text[i])) != Fold(static_cast<unsigned char>(name[i]))) return false;
  return text[length] == '\0';
}

// Returns the slot holding the name, or the empty one where it belongs. The mask needs a
// power-of-two size, and the probe ends only because Reserve keeps at least half the slots empty.
size_t CFindNameSet::FindSlot(uint32_t hash, const char* name, size_t length) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = (hash >> 1) & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (slot.hash == 0 || (slot.hash == hash && Equal(slot, name, length))) return i;
  }
}

void CFindNameSet::Grow(size_t slots) {
  std::vector<Slot> old;
  old.swap(m_slots);
  m_slots.resize(slots);
  const size_t mask = slots - 1;
  // Stored names are distinct, so no text is compared here.
  for (const Slot& slot : old) {
    if (slot.hash == 0) continue;
    size_t i = (slot.hash >> 1) & mask;
    while (m_slots[i].hash != 0) i = (i + 1) & mask;
    m_slots[i] = slot;
  }
}

// Keeps two slots per name: 8 names fit in 16 slots, a ninth needs 18 and doubles the table to 32.
void CFindNameSet::Reserve(size_t count) {
  size_t slots = m_slots.empty() ? 16 : m_slots.size();
  while (slots < count * 2) slots *= 2;
  if (slots != m_slots.size()) Grow(slots);
}

bool CFindNameSet::Contains(const char* name) const {
  if (m_slots.empty()) return false;
  const size_t length = strlen(name);
  return m_slots[FindSlot(FoldedHash(name, length), name, length)].hash != 0;
}

bool CFindNameSet::Insert(const char* name) {
  Reserve(m_count + 1);
  const size_t length = strlen(name);
  const uint32_t hash = FoldedHash(name, length);
  Slot& slot = m_slots[FindSlot(hash, name, length)];
  if (slot.hash != 0) return false;
  slot.hash = hash;
  // An offset stays valid when m_text reallocates; a pointer would not.
  slot.offset = static_cast<uint32_t>(m_text.size());
  m_text.insert(m_text.end(), name, name + length + 1);
  ++m_count;
  return true;
}

void CFindNameSet::Clear() {
  // Swapping gives the memory back, so a pooled record doesn't hold on to a large find's table.
  std::vector<Slot>().swap(m_slots);
  std::vector<char>().swap(m_text);
  m_count = 0;
}

void FindRecord_t::Reset() {
  current = FsFindData_t{};
  searchPathPosition = -1;
  wildcard.clear();
  backendHandle = -1;
  visitedStores.clear();
  currentStoreId = 0;
  pathIdFilter = PATH_SYMBOL_INVALID;
  returnedNames.Clear();
  // Must run before the positions are zeroed.
  FreeNames(pendingFiles, nextPendingFile);
  FreeNames(pendingDirectories, nextPendingDirectory);
  nextPendingFile = nextPendingDirectory = 0;
  searchPaths.reset();
}

// Hands out files before directories. A separator at the very end doesn't start a new component:
// "a/b/" gives "b/".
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
    // Records are held by pointer, so those handed out stay valid when the vector grows.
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
  // A second Claim of the handle now fails, yet Take can't reuse the index until Release pushes
  // it.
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

// Returns a copy, so a listed handle may be closed before the caller claims it.
std::vector<FsFindHandle_t> CFindRecordPool::OpenHandles() {
  CAutoLock lock(m_lock);
  std::vector<FsFindHandle_t> handles;
  for (size_t i = 0; i < m_records.size(); ++i)
    if (m_records[i]->inUse) handles.push_back(static_cast<FsFindHandle_t>(i));
  return handles;
}
