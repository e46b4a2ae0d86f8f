// CPackFile: a zip archive mounted as a search path (a zip file, or the pack
// embedded in a map file). Reference counted: search-path entries, iterator
// snapshots and open files each hold a reference; the last release deletes it.
#pragma once

#include <cstdint>
#include <string>

#include "core/pathsymbols.h"
#include "rung0/threadtools.h"
#include "rung1/refcount.h"

class CBaseFileSystem;
class CStdFilesystemFile;

class CPackFile : public CRefCounted<CRefCountServiceBase<1, CRefMT>> {
 public:
  explicit CPackFile(CBaseFileSystem* owner);
  // Takes the pack off its owner's open-pack list and closes the containing file.
  ~CPackFile() override;

  // Reads the zip directory of a zip of zipSize bytes that starts at startOffset
  // in the containing file.
  virtual bool ParseDirectory(uint64_t zipSize, uint64_t startOffset) = 0;
  virtual void LoadPreload() {}
  virtual void DiscardPreload() {}
  virtual uint64_t GetStartOffset() const = 0;

  CThreadFastMutex m_packLock;  // serialises seek-and-read on m_file and open-count changes
  PathSymbol_t m_pathId = PATH_SYMBOL_INVALID;
  uint64_t m_startOffset = 0;
  std::string m_fileName;  // full path of the containing file
  bool m_isMapPack = false;
  long m_fileTime = 0;
  int m_openFileCount = 0;
  CStdFilesystemFile* m_file = nullptr;
  uint64_t m_zipSize = 0;
  CBaseFileSystem* m_owner;
};

// Creates the zip reader for a pack file; null while no zip reader is built in.
CPackFile* CreateZipPackFile(CBaseFileSystem* owner);
