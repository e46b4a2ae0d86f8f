// The base file-system interface: the second face of the file-system object.
// Operations are called by position: their order is the binary contract.
#pragma once

#include "filesystem/filesystemtypes.h"

#define BASEFILESYSTEM_INTERFACE_VERSION "QBaseFileSystem011"

class IBaseFileSystem {
 public:
  virtual int Read(void* output, int count, FsFileHandle_t file) = 0;                         // 0
  virtual int Write(const void* input, int count, FsFileHandle_t file) = 0;                   // 1
  virtual FsFileHandle_t Open(const char* fileName, const char* options, const char* pathId) = 0;  // 2
  virtual void Close(FsFileHandle_t file) = 0;                                                // 3
  virtual void Seek(FsFileHandle_t file, int offset, FsSeekOrigin origin) = 0;                // 4
  virtual unsigned Tell(FsFileHandle_t file) = 0;                                             // 5
  virtual unsigned Size(const char* fileName, const char* pathId) = 0;                        // 6
  virtual unsigned Size(FsFileHandle_t file) = 0;                                             // 7
  virtual void Flush(FsFileHandle_t file) = 0;                                                // 8
  virtual bool PrefetchFile(const char* fileName, const char* pathId) = 0;                    // 9
  virtual bool FileExists(const char* fileName, const char* pathId) = 0;                      // 10
  virtual bool IsFileWritable(const char* fileName, const char* pathId) = 0;                  // 11
  virtual bool SetFileWritable(const char* fileName, bool writable, const char* pathId) = 0;  // 12
  virtual long GetFileTime(const char* fileName, const char* pathId) = 0;                     // 13
  virtual bool ReadFileToBuffer(const char* fileName, const char* pathId, CGrowableBuffer* buffer,
                                int maxBytes, int startingByte, FsAllocFunc_t alloc) = 0;     // 14
  virtual bool WriteFileFromBuffer(const char* fileName, const char* pathId,
                                   CGrowableBuffer* buffer) = 0;                              // 15
  virtual bool ExtractZipToDirectory(const char* zipPath, const char* pathId,
                                     const char* destinationDirectory) = 0;                   // 16

 protected:
  ~IBaseFileSystem() = default;
};
