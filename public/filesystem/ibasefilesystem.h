// The base file-system interface: the second face of the file-system object.
// Operations are called by position: their order is the binary contract.
#pragma once

#include "filesystem/filesystemtypes.h"

#define BASEFILESYSTEM_INTERFACE_VERSION "QBaseFileSystem011"

class IBaseFileSystem {
 public:
  // Reads up to count bytes at the position; bytes read, 0 at the end or on failure.
  virtual int Read(void* output, int count, FsFileHandle_t file) = 0;                         // 0
  // Writes count bytes to a file opened for writing; bytes written (0 for pack and store files).
  virtual int Write(const void* input, int count, FsFileHandle_t file) = 0;                   // 1
  // Opens name (mode as fopen's) through the search paths of pathId (null: all); null when not found.
  virtual FsFileHandle_t Open(const char* fileName, const char* options, const char* pathId) = 0;  // 2
  // Closes the handle and releases what it held; a null handle is reported and ignored.
  virtual void Close(FsFileHandle_t file) = 0;                                                // 3
  // Moves the position (origin: head, current, tail).
  virtual void Seek(FsFileHandle_t file, int offset, FsSeekOrigin origin) = 0;                // 4
  // The position.
  virtual unsigned Tell(FsFileHandle_t file) = 0;                                             // 5
  // The size of the first copy of name found (0 when missing).
  virtual unsigned Size(const char* fileName, const char* pathId) = 0;                        // 6
  // The size of the open file.
  virtual unsigned Size(FsFileHandle_t file) = 0;                                             // 7
  // Flushes buffered writes.
  virtual void Flush(FsFileHandle_t file) = 0;                                                // 8
  // Reads the whole file through once so that later reads find it cached; false when missing.
  virtual bool PrefetchFile(const char* fileName, const char* pathId) = 0;                    // 9
  // True when name opens for reading through the search paths of pathId.
  virtual bool FileExists(const char* fileName, const char* pathId) = 0;                      // 10
  // True when the first copy found is writable on disk (owner write bit).
  virtual bool IsFileWritable(const char* fileName, const char* pathId) = 0;                  // 11
  // Sets or clears the owner write bit of the first copy found; false when missing.
  virtual bool SetFileWritable(const char* fileName, bool writable, const char* pathId) = 0;  // 12
  // Modification time (seconds since 1970) of the first copy in search order that has one; 0 if none.
  virtual long GetFileTime(const char* fileName, const char* pathId) = 0;                     // 13
  // Appends up to maxBytes (from startingByte) of the file to buffer; false when missing or short.
  virtual bool ReadFileToBuffer(const char* fileName, const char* pathId, CGrowableBuffer* buffer,
                                int maxBytes, int startingByte, FsAllocFunc_t alloc) = 0;     // 14
  // Writes the buffer's bytes to name (under the write path); true when all were written.
  virtual bool WriteFileFromBuffer(const char* fileName, const char* pathId,
                                   CGrowableBuffer* buffer) = 0;                              // 15
  // Extracts every entry of a stored zip into the destination directory; false when the zip is bad.
  virtual bool ExtractZipToDirectory(const char* zipPath, const char* pathId,
                                     const char* destinationDirectory) = 0;                   // 16

 protected:
  ~IBaseFileSystem() = default;
};
