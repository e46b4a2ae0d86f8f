// CFileHandle: what an FsFileHandle_t points at. Wraps exactly one of a packed-store
// file, a backend file, a zip-pack entry or an in-memory file; the kind is tested
// in that order. Owned by the caller until Close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packs/packedstorefilehandle.h"
#include "packs/packfilehandle.h"

class CBaseFileSystem;
class CPackedStoreRefCount;
class CStdFilesystemFile;

enum FileHandleOpenKind {
  FH_OPEN_PLAIN = 0,     // backend or packed-store file
  FH_OPEN_ZIP_BINARY = 1,
  FH_OPEN_ZIP_TEXT = 2,
  FH_OPEN_MEMORY_BINARY = 3,
  FH_OPEN_MEMORY_TEXT = 4,
};

constexpr uint32_t FILEHANDLE_MAGIC_LIVE = 0x43464861;
constexpr uint32_t FILEHANDLE_MAGIC_DEAD = 0x4672654D;

class CFileHandle {
 public:
  explicit CFileHandle(CBaseFileSystem* owner) : m_owner(owner) {}
  // Frees the name copy, destroys the pack-entry reader, closes the backend file,
  // releases the packed store and stamps the dead magic.
  virtual ~CFileHandle();
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;

  // Most handles are closed soon after they are opened: the memory of plain
  // handles and of loose-file handles (CLooseFileHandle) is recycled through a
  // few blocks of each size kept per thread (async/recycledblocks.h), whichever
  // thread closes the handle. Other kinds go through the heap.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size);

  bool IsPackedStoreFile() const { return m_packedStoreFile.archiveIndex != -1; }
  bool IsBackendFile() const { return m_backendFile != nullptr; }
  bool IsPackEntry() const { return m_packEntry != nullptr; }
  bool IsMemoryFile() const { return m_openKind == FH_OPEN_MEMORY_BINARY || m_openKind == FH_OPEN_MEMORY_TEXT; }

  // Primitives dispatched over the kinds.
  int Read(void* dest, int destSize, int count);
  int Seek(int64_t offset, int origin);
  int64_t Tell();
  int64_t Size();
  bool EndOfFile();
  int Write(const void* src, int count);
  int Flush();
  void SetBufferSize(unsigned bytes);
  int SectorSize();
  // Closes the backend file now (the handle stays until deleted); false when a
  // write to it failed, at the close or before.
  bool CloseBackendFile();
  // A backend file's size: m_size, taken from the file first when deferred.
  int64_t BackendFileSize();

  char* m_packEntryName = nullptr;          // zip entry: heap copy of the name in the pack
  PackFileHandle_t* m_packEntry = nullptr;  // owned
  PackedStoreFileHandle_t m_packedStoreFile;
  // Packed-store file: one reference to the store m_packedStoreFile points into,
  // so that dropping its search path (or terminating) while the file is open
  // leaves the tree and the archives alive until Close.
  CPackedStoreRefCount* m_packedStoreRef = nullptr;
  // The size known at open; kBackendSizeDeferred (-1) for a backend file whose
  // size is taken at its first need.
  int64_t m_size = 0;
  int m_openKind = FH_OPEN_PLAIN;
  CStdFilesystemFile* m_backendFile = nullptr;  // owned; closed through the core
  CBaseFileSystem* m_owner;
  uint32_t m_magic = FILEHANDLE_MAGIC_LIVE;
};

// The handle of a loose file opened for reading, with room for its backend file
// (made there by the backend, see BackendOptions::placeFile): one allocation for
// both. The backend file is closed and destroyed here, before the room goes.
class CLooseFileHandle final : public CFileHandle {
 public:
  static constexpr size_t kFileStorageSize = 96;
  using CFileHandle::CFileHandle;
  ~CLooseFileHandle() override;
  void* FileStorage() { return m_fileStorage; }

 private:
  alignas(16) unsigned char m_fileStorage[kFileStorageSize];
};
