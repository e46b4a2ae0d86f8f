// The abstract backend file: what the file system reads and writes through for a
// file on disk. CStdioFile wraps a C stream and serves every mode;
// CWin32ReadOnlyFile serves plain binary reads with positional (and optionally
// direct) reads. The virtual operations keep this order.
#pragma once

#include <cstdarg>
#include <cstdint>

class CStdFilesystemFile {
 public:
  virtual ~CStdFilesystemFile() = default;
  virtual void FS_SetBufferSize(unsigned size) = 0;
  // Closes the underlying file; the object is deleted separately.
  virtual void FS_fclose() = 0;
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual int FS_fseek(int64_t offset, int origin) = 0;
  virtual long FS_ftell() = 0;
  virtual int FS_feof() = 0;
  // destSize -1: the destination holds count bytes.
  virtual int FS_fread(void* dest, int destSize, int count) = 0;
  virtual int FS_fwrite(const void* src, int count) = 0;
  virtual bool FS_SetMode(bool text) = 0;
  virtual int FS_vfprintf(const char* format, va_list args) = 0;
  virtual int FS_ferror() = 0;
  virtual int FS_fflush() = 0;
  virtual char* FS_fgets(char* dest, int destSize) = 0;
  virtual unsigned FS_SectorSize() { return 1; }
  // A read at an explicit offset that leaves the position alone, for readers that
  // share one file (pack files); -1 when the file cannot read that way.
  virtual int FS_ReadAt(void* dest, int destSize, int count, int64_t offset) { return -1; }
  // The errno of the first write, flush or close of this file that failed (bytes
  // the writes had accepted did not all reach the file); 0 while none did.
  virtual int FS_WriteError() { return 0; }
  // The file's size for a file opened without taking it (BackendOptions::deferSize),
  // taken on this first need; -1 from files that always report it at open.
  virtual int64_t FS_Size() { return -1; }

  // Made in storage its opener provided (BackendOptions::placeFile): the object
  // lives inside one of the opener's own, and BackendFclose destroys it without
  // freeing that storage.
  bool m_inPlace = false;
};
