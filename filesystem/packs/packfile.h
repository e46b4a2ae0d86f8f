// CPackFile: a zip archive mounted as a search path (a zip file, one of a
// directory's numbered zips, or the pack embedded in a map file). Reference
// counted: search-path entries, iterator snapshots, open entry handles and an
// active map-pack hold each own a reference; the last release deletes it.
//
// The owner's open-pack list holds no reference: mounting code that finds a pack
// there takes one with TryAddRef under the search-path mutex, which fails once
// the count has reached 0. The final release takes the pack off the list (under
// the same mutex) before the destructor runs.
//
// Locks: m_packLock guards m_openFileCount, the opening and closing of m_file and
// every seek-and-read on m_file. It is recursive and is the innermost lock of a
// pack (CZipPackFile's preload lock may be held when it is taken, never the
// reverse). No other lock is taken while it is held, except the backend's own.
//
// m_file changes only when m_openFileCount goes 0 -> 1 or 1 -> 0, so a thread that
// holds an open entry (a count) sees a stable m_file. The count itself is atomic:
// a change that cannot open or close the file (any change of a pack that keeps
// its file for its whole life, and every change of a map pack's count that stays
// above 0) is made without the lock, so entry opens and closes do not queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/pathsymbols.h"
#include "rung0/threadtools.h"
#include "rung1/refcount.h"

class CBaseFileSystem;
class CFileHandle;
class CStdFilesystemFile;

class CPackFile : public CRefCounted<CRefCountServiceBase<1, CRefMT>> {
 public:
  explicit CPackFile(CBaseFileSystem* owner);
  // Fatal while entries are open; otherwise closes the containing file.
  ~CPackFile() override;

  // Opens an entry as a core file handle, null when the pack does not hold the
  // name. The handle holds a reference to the pack and one open-file count; a map
  // pack's file is (re)opened for the first count.
  virtual CFileHandle* OpenEntry(const char* name, const char* mode);
  // Reads the directory of a zip of zipSize bytes that starts at startOffset in
  // the containing file (m_file, open). False when the zip cannot be mounted.
  virtual bool ParseDirectory(uint64_t zipSize, uint64_t startOffset) = 0;
  // Looks a name up: entry index, absolute offset of its data in the containing
  // file, and size. The core calls this to ask whether the pack holds a name.
  virtual bool FindEntry(const char* name, int* index, uint64_t* dataOffset, uint32_t* size) = 0;
  // Reads count bytes (destSize: the destination's size, -1 when unknown). This
  // base reads the containing file at the zip-relative offset (index -1: no entry).
  // Returns the bytes read; 0 when no file is open. A read for an entry (index >=
  // 0) comes from an open entry handle.
  virtual int ReadPackData(int index, void* dest, int destSize, int count, uint64_t offset);
  // The entry's name ("unknown" for index < 0) into dest; false when unknown.
  virtual bool DescribeEntry(int index, char* dest, int destSize) = 0;
  virtual void LoadPreload() {}
  virtual void DiscardPreload() {}
  virtual uint64_t GetStartOffset() const = 0;

  // Open-file counting of entry handles and map-pack holds (m_packLock where the
  // file may open or close).
  // Acquire opens the file for the first count when it is not open (the count is
  // taken even when that open fails: reads then deliver 0 bytes). Release closes a
  // map pack's file when the last count goes.
  void AcquireFileCount();
  void ReleaseFileCount();

  // Opens m_fileName for reading through the core's backend open (size: the
  // file's size, may be null), or closes m_file. For the mounting code, before
  // the pack is shared.
  bool OpenContainingFile(int64_t* size);
  void CloseContainingFile();

  // Serves the pack from caller memory instead of a file (fuzzing, tests): every
  // read of the containing file copies from [image, image + size). The memory must
  // outlive the pack.
  void SetMemoryImage(const void* image, uint64_t size);

  CThreadFastMutex m_packLock;
  PathSymbol_t m_pathId = PATH_SYMBOL_INVALID;  // zip: its search path's ID; map: the map's path
  uint64_t m_startOffset = 0;                   // where the zip starts in the containing file
  std::string m_fileName;                       // full path of the containing file
  bool m_isMapPack = false;
  long m_fileTime = 0;
  std::atomic<int> m_openFileCount{0};  // open entry handles, plus one while a map-pack hold is active
  CStdFilesystemFile* m_file = nullptr;  // the containing file, or null
  uint64_t m_zipSize = 0;
  CBaseFileSystem* m_owner;

 protected:
  // Takes the pack off its owner's open-pack list; the pack may then be deleted.
  bool OnFinalRelease() override;

  // Reads the containing file at an absolute offset. forEntry: the caller reads
  // through an open entry handle, whose open-file count keeps m_file open, so the
  // read runs outside m_packLock. Every other read (the directory, the preload
  // section, local headers) holds m_packLock throughout, since the last entry
  // handle may close a map pack's file meanwhile.
  int ReadContainingFile(void* dest, int destSize, int count, uint64_t absoluteOffset, bool forEntry);
  // Bytes in the containing file (or the memory image); 0 when none is open.
  // Moves the file's position (reads seek for themselves).
  uint64_t ContainingFileSize();

 private:
  void OpenFileLocked(int64_t* size);
  void CloseFileLocked();

  // m_file was opened here through the core's registered backend open (and so is
  // closed through CloseBackendFile); files handed in by the mounting code were
  // opened with FS_fopen and are closed with FS_fclose.
  bool m_fileRegistered = false;
  const uint8_t* m_image = nullptr;
  uint64_t m_imageSize = 0;
};

// Creates the zip reader for a pack file (reference count 1).
CPackFile* CreateZipPackFile(CBaseFileSystem* owner);
