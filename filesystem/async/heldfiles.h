// The held-file table: files that several async reads share one open handle of.
// One per module. Entries are keyed by the name with '\\' separators, compared
// without case, and addressed by a 16-bit index (FsHeldFileHandle_t); 0xffff is
// never used.
//
// An entry (AsyncOpenedFile_t) lives while it has references: one per
// AsyncBeginRead not yet ended, one per read job naming it. The last reference
// closes its handle.
//
// Locks: the table lock (recursive) guards the index, the key tree and the
// reference counts' transitions through zero; an entry's read lock serialises the
// open, seek and read of its shared handle. Neither is held while the other is
// taken, and file-system calls run under the read lock only (they take nothing
// of the async layer).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "filesystem/filesystemtypes.h"
#include "rung0/threadtools.h"

class CBaseFileSystem;

struct AsyncOpenedFile_t {
  std::atomic<int32_t> refCount{1};
  std::atomic<FsFileHandle_t> file{nullptr};  // opened by the first read through the entry (under readLock)
  CBaseFileSystem* owner = nullptr;  // the file system that opened file (closes it)
  CThreadMutex readLock;          // guards file and the position of its handle
};

class CHeldFileTable {
 public:
  // Finds or adds the entry of name (cut to 511 characters) and takes a
  // reference on it; 0xffff when the table is full.
  FsHeldFileHandle_t Begin(const char* name);
  // Adds a reference to a live entry; null (nothing taken) when the handle names none.
  AsyncOpenedFile_t* AddRef(FsHeldFileHandle_t handle);
  // Drops a reference; the last one removes the entry and closes its file.
  void Release(FsHeldFileHandle_t handle);
  // The same for a holder that knows its entry: a reference that is not the
  // last is dropped without the table's lock (a count reaches 0 only under it).
  void Release(FsHeldFileHandle_t handle, AsyncOpenedFile_t* file);
  int Count();
  // Closes the open files owner opened (at its termination, when no job runs);
  // the entries stay, and a later read through one opens its file again.
  void CloseFilesOf(CBaseFileSystem* owner);

  CHeldFileTable() = default;
  ~CHeldFileTable();
  CHeldFileTable(const CHeldFileTable&) = delete;
  CHeldFileTable& operator=(const CHeldFileTable&) = delete;

 private:
  struct NameLess {
    bool operator()(const char* a, const char* b) const;
  };
  struct Entry {
    char* key = nullptr;  // module allocator
    std::unique_ptr<AsyncOpenedFile_t> file;
  };

  CThreadMutex m_lock;
  std::map<const char*, uint16_t, NameLess> m_byName;
  std::vector<Entry> m_entries;  // by index; a free slot has no file
  std::vector<uint16_t> m_freeSlots;
};

CHeldFileTable& HeldFiles();
