#include "async/heldfiles.h"

#include <cstring>

#include "core/basefilesystem.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {
constexpr int kMaxKeyChars = 511;
constexpr size_t kMaxEntries = 0xffff;  // indices 0 .. 0xfffe
}  // namespace

bool CHeldFileTable::NameLess::operator()(const char* a, const char* b) const {
  if (!a || !b) return !a && b;  // a null key orders first
  return Q_CompareNoCase(a, b) < 0;
}

FsHeldFileHandle_t CHeldFileTable::Begin(const char* name) {
  char key[kMaxKeyChars + 1];
  Q_CopyString(key, name ? name : "", sizeof(key));
  Q_NormalizeSeparators(key, '\\');

  CAutoLock lock(m_lock);
  auto found = m_byName.find(key);
  if (found != m_byName.end()) {
    m_entries[found->second].file->refCount.fetch_add(1, std::memory_order_relaxed);
    return found->second;
  }
  uint16_t index;
  if (!m_freeSlots.empty()) {
    index = m_freeSlots.back();
    m_freeSlots.pop_back();
  } else if (m_entries.size() < kMaxEntries) {
    index = static_cast<uint16_t>(m_entries.size());
    m_entries.emplace_back();
  } else {
    return FS_INVALID_HELD_FILE;
  }
  Entry& entry = m_entries[index];
  const size_t n = strlen(key);
  entry.key = static_cast<char*>(g_pMemAlloc->Alloc(n + 1));
  memcpy(entry.key, key, n + 1);
  entry.file = std::make_unique<AsyncOpenedFile_t>();
  m_byName.emplace(entry.key, index);
  return index;
}

AsyncOpenedFile_t* CHeldFileTable::AddRef(FsHeldFileHandle_t handle) {
  CAutoLock lock(m_lock);
  if (handle >= m_entries.size() || !m_entries[handle].file) return nullptr;
  AsyncOpenedFile_t* file = m_entries[handle].file.get();
  file->refCount.fetch_add(1, std::memory_order_relaxed);
  return file;
}

void CHeldFileTable::Release(FsHeldFileHandle_t handle, AsyncOpenedFile_t* file) {
  int32_t count = file->refCount.load(std::memory_order_relaxed);
  while (count > 1) {
    if (file->refCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
  }
  Release(handle);
}

void CHeldFileTable::Release(FsHeldFileHandle_t handle) {
  std::unique_ptr<AsyncOpenedFile_t> ended;
  char* key = nullptr;
  {
    CAutoLock lock(m_lock);
    if (handle >= m_entries.size() || !m_entries[handle].file) return;
    Entry& entry = m_entries[handle];
    if (entry.file->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    m_byName.erase(entry.key);
    ended = std::move(entry.file);
    key = entry.key;
    entry.key = nullptr;
    m_freeSlots.push_back(static_cast<uint16_t>(handle));
  }
  // No reference is left, so no reader holds the entry: close outside the lock.
  if (FsFileHandle_t file = ended->file.load()) ended->owner->Close(file);
  g_pMemAlloc->Free(key);
}

int CHeldFileTable::Count() {
  CAutoLock lock(m_lock);
  return static_cast<int>(m_byName.size());
}

void CHeldFileTable::CloseFilesOf(CBaseFileSystem* owner) {
  CAutoLock lock(m_lock);
  for (Entry& entry : m_entries) {
    if (!entry.file || entry.file->owner != owner) continue;
    CAutoLock read(entry.file->readLock);
    if (FsFileHandle_t file = entry.file->file.exchange(nullptr)) owner->Close(file);
  }
}

// Entries a host never ended: their keys (their files were closed at termination).
CHeldFileTable::~CHeldFileTable() {
  for (Entry& entry : m_entries) g_pMemAlloc->Free(entry.key);
}

CHeldFileTable& HeldFiles() {
  static CHeldFileTable table;
  return table;
}
