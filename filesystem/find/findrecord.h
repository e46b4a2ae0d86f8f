// Find records: the state of one enumeration (FindFirst .. FindEnd) and the pool
// that hands them out by index.
//
// The pool's records are indexed by 16-bit values (at most 65535 open finds); a
// handle (FsFindHandle_t) is the index, -1 none. Records never move once made, so
// a find's thread may keep using its record while other threads open and end
// finds. The pool lock guards only the table (taking, looking up and giving back
// records); a record itself is driven by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pathsymbols.h"
#include "core/searchpath.h"
#include "core/searchpathsnapshot.h"
#include "filesystem/ifilesystem.h"
#include "packs/packedstore.h"
#include "rung0/threadtools.h"

// The names a find has reported: a set of its own copies, compared without case
// (ASCII letters), as the duplicate rule of finds asks. Only membership matters,
// so it is an open-addressing hash table over one block of text: a name costs no
// allocation of its own, and a find over a large store stays flat per name.
class CFindNameSet {
 public:
  // Adds a copy of the name; false (and nothing added) when it is already present.
  bool Insert(const char* name);
  bool Contains(const char* name) const;
  void Reserve(size_t count);
  // Empties the set and frees its memory.
  void Clear();
  size_t Size() const { return m_count; }

 private:
  // Eight bytes, so that the table of a large find stays small in the cache.
  struct Slot {
    uint32_t hash = 0;  // 0: empty (stored hashes have bit 0 set)
    uint32_t offset = 0;  // of the copy in m_text
  };
  size_t FindSlot(uint32_t hash, const char* name, size_t length) const;  // the match or the empty slot
  bool Equal(const Slot& slot, const char* name, size_t length) const;
  void Grow(size_t slots);

  std::vector<Slot> m_slots;  // a power of two, at most half full
  std::vector<char> m_text;   // the copies, each with its terminator, back to back
  size_t m_count = 0;
};

struct FindRecord_t {
  // The current match as the backend's find fills it: attribute word (0x10 for a
  // directory) and the bare name handed to callers.
  FsFindData_t current{};
  // Index of the search path being walked; -1 for a rooted wildcard (no walk).
  int searchPathPosition = -1;
  std::string wildcard;  // fixed up ('\\', relative part lower-cased)
  FsBackendFindHandle_t backendHandle = -1;
  std::vector<int> visitedStores;  // store IDs already walked by this find
  int currentStoreId = 0;          // store ID of the current match's search path
  PathSymbol_t pathIdFilter = PATH_SYMBOL_INVALID;
  CFindNameSet returnedNames;  // names already reported
  // Matches of the current packed store not reported yet (heap strings, freed as
  // they are taken): files first, then subdirectories, each from its cursor on.
  PackedStoreNameList pendingFiles;
  PackedStoreNameList pendingDirectories;
  size_t nextPendingFile = 0;
  size_t nextPendingDirectory = 0;
  // The search paths this find walks: the list as it stood at find-first, with its
  // own references, so adding or removing search paths while a find is open
  // neither disturbs nor invalidates it.
  CSearchPathSnapshotRef searchPaths;
  bool inUse = false;

  // Frees the pending strings and empties every field (the backend find must be
  // closed by the caller first).
  void Reset();
  bool HasPendingStoreMatch() const {
    return nextPendingFile < pendingFiles.size() || nextPendingDirectory < pendingDirectories.size();
  }
  // Makes the next pending store match current (a file, then a directory); false
  // when none is left.
  bool TakePendingStoreMatch();
};

class CFindRecordPool {
 public:
  static constexpr int kMaxRecords = 65535;

  CFindRecordPool() = default;
  CFindRecordPool(const CFindRecordPool&) = delete;
  CFindRecordPool& operator=(const CFindRecordPool&) = delete;

  // A free record, marked in use, and its handle; -1 (and null) when the pool is full.
  FsFindHandle_t Take(FindRecord_t** record);
  // The record of an open find, or null for -1, an index past the pool and a free record.
  FindRecord_t* Lookup(FsFindHandle_t handle);
  // Ending a find, in two steps: Claim takes the record out of use (null for a
  // handle Lookup rejects, so a second end of one find does nothing); the caller
  // closes its backend find, then Release resets it and puts it on the free list.
  FindRecord_t* Claim(FsFindHandle_t handle);
  void Release(FsFindHandle_t handle, FindRecord_t* record);
  int OpenCount();
  // Handles of every open find.
  std::vector<FsFindHandle_t> OpenHandles();

 private:
  CThreadFastMutex m_lock;
  std::vector<std::unique_ptr<FindRecord_t>> m_records;
  std::vector<uint16_t> m_free;
};
