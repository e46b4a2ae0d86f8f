/*
 * Maps names to shared backings and keeps two counts for each: registrations, which decide how
 * long the name stays in the table, and references, which keep the backing alive. Enter raises
 * both, Remove undoes one registration, and Find takes a reference for its caller. The keys are
 * views into the backings' own names, so a name must not change or be freed while it is
 * registered.
 */
#include "memory/memoryfileregistry.h"

#include <cstring>
#include <vector>

#include "filesystem/memoryfilebacking.h"

uint32_t MemoryFileNameHash(std::string_view name) {
  uint32_t h = 0x811C9DC5u;
  // The cast keeps bytes of 0x80 and above from being sign-extended into the upper bits of the
  // hash.
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return (h ^ (h << 17)) + (h >> 21);
}

CMemoryFileRegistry::~CMemoryFileRegistry() {
  std::vector<CMemoryFileBacking*> left;
  {
    CAutoLockT<CThreadFastMutex> lock(m_lock);
    for (auto& [name, backing] : m_files) left.push_back(backing);
    m_files.clear();
    m_count.store(0);
  }
  for (CMemoryFileBacking* backing : left) backing->Release();
}

bool CMemoryFileRegistry::Enter(CMemoryFileBacking* backing, CMemoryFileBacking** existing) {
  if (existing) *existing = nullptr;
  if (!backing || !backing->m_fileName) return false;
  CMemoryFileBacking* registered;
  {
    CAutoLockT<CThreadFastMutex> lock(m_lock);
    auto [it, added] = m_files.emplace(std::string_view(backing->m_fileName), backing);
    if (added) m_count.fetch_add(1, std::memory_order_release);
    registered = it->second;
    ++registered->m_registrationCount;
    // For a new entry this reference is the registry's; for a name already taken it is the
    // caller's.
    registered->AddRef();
  }
  if (registered == backing) return true;
  if (existing)
    *existing = registered;
  else
    registered->Release();  // nobody to hand the caller's reference to
  return false;
}

void CMemoryFileRegistry::Remove(CMemoryFileBacking* backing) {
  if (!backing || !backing->m_fileName) return;
  bool removed = false;
  {
    CAutoLockT<CThreadFastMutex> lock(m_lock);
    auto it = m_files.find(std::string_view(backing->m_fileName));
    // Only the registered backing's count is ours to change.
    if (it == m_files.end() || it->second != backing || backing->m_registrationCount <= 0) return;
    if (--backing->m_registrationCount == 0) {
      // Erased before the release below, since the key views a name that the last release may
      // free.
      m_files.erase(it);
      m_count.fetch_sub(1, std::memory_order_release);
      removed = true;
    }
  }
  if (removed) backing->Release();  // the registry's reference
}

CMemoryFileBacking* CMemoryFileRegistry::Find(const char* name) {
  if (m_count.load(std::memory_order_acquire) == 0 || !name) return nullptr;
  CAutoLockT<CThreadFastMutex> lock(m_lock);
  auto it = m_files.find(std::string_view(name));
  if (it == m_files.end()) return nullptr;
  // Taken under the lock, or a concurrent Remove could drop the last reference first.
  it->second->AddRef();
  return it->second;
}

bool CMemoryFileRegistry::Contains(const char* name) {
  if (m_count.load(std::memory_order_acquire) == 0 || !name) return false;
  CAutoLockT<CThreadFastMutex> lock(m_lock);
  return m_files.count(std::string_view(name)) != 0;
}
