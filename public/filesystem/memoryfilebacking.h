// CMemoryFileBacking: the bytes of one whole file held in memory, shared by the
// file system's in-memory file registry, file caches and open memory handles.
//
// While a backing is registered (IFileSystem::EnterMemoryFile), opening its name
// for reading with no path ID or "GAME" reads these bytes instead of any search
// path; a backing of size -1 makes such opens fail at once (the file is known to
// be missing). Reference counted (atomic): release it, never delete it; the last
// release destroys it, freeing the name and the data.
#pragma once

#include <cstring>

#include "filesystem/ifilesystem.h"
#include "rung0/memalloc.h"
#include "rung1/refcount.h"

class CMemoryFileBacking : public CRefCounted<CRefCountServiceBase<1, CRefMT>> {
 public:
  // A backing of fileName (copied in the registry's form: lower case, '\\'
  // separators) without data (size 0). Give data with SetData.
  CMemoryFileBacking(IFileSystem* owner, const char* fileName) : m_owner(owner) {
    const size_t length = fileName ? strlen(fileName) : 0;
    m_fileName = static_cast<char*>(g_pMemAlloc->Alloc(length + 1));
    if (!m_fileName) return;
    for (size_t i = 0; i < length; ++i) {
      const char c = fileName[i];
      m_fileName[i] = c == '/' ? '\\' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    m_fileName[length] = '\0';
  }
  // A backing that takes over an already normalised name allocated with g_pMemAlloc.
  struct AdoptName {};
  CMemoryFileBacking(IFileSystem* owner, char* normalisedName, AdoptName) : m_owner(owner), m_fileName(normalisedName) {}

  // Takes data (from the owner's AllocAlignedReadBuffer, freed through its
  // FreeAlignedReadBuffer) of size bytes; size -1 marks the file missing.
  void SetData(void* data, int size) {
    if (m_data) m_owner->FreeAlignedReadBuffer(m_data);
    m_data = data;
    m_size = size;
  }

  IFileSystem* m_owner;         // frees m_data
  int m_registrationCount = 0;  // outstanding registrations; changed under the registry's lock
  char* m_fileName = nullptr;   // the registry key: lower case, '\\' separators (owned)
  void* m_data = nullptr;       // the file's bytes (owned), or null
  int m_size = 0;               // bytes of m_data; 0 empty; -1 the file could not be read

 protected:
  ~CMemoryFileBacking() override {
    g_pMemAlloc->Free(m_fileName);
    if (m_data) m_owner->FreeAlignedReadBuffer(m_data);
  }
  bool OnFinalRelease() override { return true; }  // the last release deletes
};
