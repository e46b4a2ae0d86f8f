// CMemoryFileRegistry: the file system's table of in-memory files, by name.
//
// Keys are the backings' own names (lower case, '\\'), compared byte for byte and
// hashed with 32-bit FNV-1a followed by h = (h ^ (h << 17)) + (h >> 21). The
// registry holds one reference to each registered backing; a backing entered
// several times stays registered until it is removed as often. One recursive
// mutex guards the table and every registration count (a leaf lock: nothing is
// taken while it is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "rung0/threadtools.h"

class CMemoryFileBacking;

uint32_t MemoryFileNameHash(std::string_view name);

class CMemoryFileRegistry {
 public:
  CMemoryFileRegistry() = default;
  ~CMemoryFileRegistry();  // releases the registry's references
  CMemoryFileRegistry(const CMemoryFileRegistry&) = delete;
  CMemoryFileRegistry& operator=(const CMemoryFileRegistry&) = delete;

  // Registers backing under its name unless another backing has it. Either way
  // the registered backing's count and references go up by one. True with
  // *existing null when backing is now registered; false with *existing the
  // registered one (a reference for the caller) otherwise. A backing without a
  // name is not registered (false, *existing null).
  bool Enter(CMemoryFileBacking* backing, CMemoryFileBacking** existing);
  // One registration less; at none the name leaves the table and the registry's
  // reference is released.
  void Remove(CMemoryFileBacking* backing);
  // The backing registered under name (exact bytes) with a reference taken for
  // the caller, or null.
  CMemoryFileBacking* Find(const char* name);
  bool Contains(const char* name);
  // False while no name is registered (no lock): every open asks this first.
  bool Any() const { return m_count.load(std::memory_order_acquire) != 0; }

 private:
  struct Hash {
    size_t operator()(std::string_view name) const { return MemoryFileNameHash(name); }
  };

  CThreadFastMutex m_lock;
  std::unordered_map<std::string_view, CMemoryFileBacking*, Hash> m_files;  // views of the backings' names
  std::atomic<int> m_count{0};  // entries in m_files: lets opens skip the lock while none is registered
};
