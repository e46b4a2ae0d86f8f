// The full file-system interface. A host calls every operation by its position in
// the table (the number after each declaration), so the order, the arguments and
// the results are the binary contract. The object also carries the base interface
// (IBaseFileSystem) as its second sub-object.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "filesystem/filesystemtypes.h"
#include "filesystem/iappsystem.h"
#include "filesystem/ibasefilesystem.h"

#define FILESYSTEM_INTERFACE_VERSION "QFileSystem022"

class CStdFilesystemFile;  // the module's backend file (opaque to hosts)
using FsBackendFindHandle_t = intptr_t;  // backend find handle, -1 none

class IFileSystem : public IAppSystem, public IBaseFileSystem {
 public:
  using IBaseFileSystem::Open;

  // Search paths.
  virtual void InsertSearchPath(const char* path, const char* pathId, SearchPathAddPosition position) = 0;  // 7
  virtual bool DropSearchPath(const char* path, const char* pathId) = 0;                     // 8
  virtual void ClearSearchPaths() = 0;                                                       // 9
  virtual void DropSearchPathsById(const char* pathId) = 0;                                  // 10
  virtual void SetPathIdRequestOnly(const char* pathId, bool requestOnly) = 0;               // 11
  virtual const char* ResolveFullPath(const char* fileName, const char* pathId, char* dest, int destSize,
                                      int filter, int* pathType) = 0;                        // 12
  virtual int BuildSearchPathString(const char* pathId, bool includeZipPacks, char* dest, int destSize) = 0;  // 13
  virtual bool MountZipFile(const char* zipFullPath, const char* pathId) = 0;                // 14

  // File and directory utilities.
  virtual void RemoveFileFromDisk(const char* fileName, const char* pathId) = 0;             // 15
  virtual bool RenameFileOnDisk(const char* oldName, const char* newName, const char* pathId) = 0;  // 16
  virtual int CreateDirectoryPath(const char* path, const char* pathId) = 0;                 // 17
  virtual bool IsDirectoryPath(const char* path, const char* pathId) = 0;                    // 18
  virtual void FormatFileTime(char* dest, int destSize, long fileTime) = 0;                  // 19

  // Open files.
  virtual void SetBufferSize(FsFileHandle_t file, unsigned bytes) = 0;                       // 20
  virtual bool IsOk(FsFileHandle_t file) = 0;                                                // 21
  virtual bool EndOfFile(FsFileHandle_t file) = 0;                                           // 22
  virtual char* ReadLine(char* dest, int maxChars, FsFileHandle_t file) = 0;                 // 23
  virtual int FPrintf(FsFileHandle_t file, const char* format, ...) = 0;                     // 24

  // Code modules.
  virtual void* LoadModuleFromSearchPaths(const char* fileName, const char* pathId, bool ignored) = 0;  // 25
  virtual void UnloadModuleHandle(void* module) = 0;                                         // 26

  // Finding files.
  virtual const char* FindFirst(const char* wildCard, FsFindHandle_t* handle) = 0;           // 27
  virtual const char* FindNext(FsFindHandle_t handle) = 0;                                   // 28
  virtual bool FindMatchIsDirectory(FsFindHandle_t handle) = 0;                              // 29
  virtual void FindEnd(FsFindHandle_t handle) = 0;                                           // 30
  virtual const char* FindFirstWithPathId(const char* wildCard, const char* pathId, FsFindHandle_t* handle) = 0;  // 31

  // Names.
  virtual const char* ResolveLocalPath(const char* fileName, char* dest, int destSize) = 0;  // 32
  virtual bool MakeRelativePathAnyId(const char* fullPath, char* dest, int destSize) = 0;    // 33
  virtual bool GetWorkingDirectory(char* dest, int destSize) = 0;                            // 34
  virtual FsFileNameHandle_t AddFileNameHandle(const char* path) = 0;                        // 35
  virtual bool FileNameFromHandle(FsFileNameHandle_t handle, char* dest, int destSize) = 0;  // 36

  // Asynchronous I/O (results are job statuses; 0 is done).
  virtual int AsyncQueueReads(const FileAsyncRequest_t* requests, int count, FsAsyncControl_t* controls) = 0;  // 37
  virtual int AsyncAppendData(const char* fileName, const void* data, int bytes, bool freeMemory,
                              FsAsyncControl_t* control) = 0;                                // 38
  virtual int AsyncAppendFromFile(const char* destination, const char* source, FsAsyncControl_t* control) = 0;  // 39
  virtual void AsyncCompleteAll(int lowestPriority) = 0;                                     // 40
  virtual void AsyncCompleteAllWrites() = 0;                                                 // 41
  virtual int AsyncCancelAll() = 0;                                                          // 42
  virtual bool AsyncSuspendQueue() = 0;                                                      // 43
  virtual bool AsyncResumeQueue() = 0;                                                       // 44
  virtual void AsyncAddReadHandler(IAsyncReadHandler* handler) = 0;                          // 45
  virtual void AsyncRemoveReadHandler(IAsyncReadHandler* handler) = 0;                       // 46
  virtual int AsyncBeginRead(const char* fileName, FsHeldFileHandle_t* held) = 0;            // 47
  virtual int AsyncEndRead(FsHeldFileHandle_t held) = 0;                                     // 48
  virtual int AsyncComplete(FsAsyncControl_t control, bool wait) = 0;                        // 49
  virtual int AsyncQueryResult(FsAsyncControl_t control, void** data, int* size) = 0;        // 50
  virtual int AsyncCancel(FsAsyncControl_t control) = 0;                                     // 51
  virtual int AsyncQueryStatus(FsAsyncControl_t control) = 0;                                // 52
  virtual int AsyncChangePriority(FsAsyncControl_t control, int priority) = 0;               // 53
  virtual void AsyncRetainControl(FsAsyncControl_t control) = 0;                             // 54
  virtual void AsyncReleaseControl(FsAsyncControl_t control) = 0;                            // 55

  // Constant operations: fixed answers, kept for their positions.
  virtual int ReturnsOne(const void* ignored) = 0;                                           // 56
  virtual bool GetIdleProgress(const void* ignored, float* progress, bool* done) = 0;        // 57
  virtual void IgnoredCallA(const void* ignored) = 0;                                        // 58
  virtual int ReturnsZero(const void* ignoredA, const void* ignoredB) = 0;                   // 59
  virtual bool ReturnsTrue(const void* ignored) = 0;                                         // 60
  virtual void IgnoredCallB(const void* ignored) = 0;                                        // 61

  // Diagnostics.
  virtual int GetWarningThreshold() = 0;                                                     // 62
  virtual void DumpSearchPaths() = 0;                                                        // 63
  virtual void SetWarningOutput(FsWarningOutput_t output) = 0;                               // 64
  virtual void SetWarningThreshold(FsWarningLevel level) = 0;                                // 65
  virtual void AddOperationLogger(FsOperationLogger_t logger) = 0;                           // 66
  virtual void RemoveOperationLogger(FsOperationLogger_t logger) = 0;                        // 67
  virtual const FsIoStatistics_t* GetIoStatistics() = 0;                                     // 68

  // Opening and reading.
  virtual FsFileHandle_t Open(const char* fileName, const char* options, int flags, const char* pathId,
                              char** resolvedName) = 0;                                      // 69
  virtual int ReadBounded(void* output, int destSize, int count, FsFileHandle_t file) = 0;   // 70
  virtual int ReadWholeFile(const char* fileName, const char* pathId, void** buffer, bool nullTerminate,
                            bool alignedAlloc, int maxBytes, int startingByte, FsAllocFunc_t alloc) = 0;  // 71
  virtual FsFileNameHandle_t FindFileNameHandle(const char* path) = 0;                       // 72

  // Pack preloads and key values.
  virtual void LoadPackPreloads() = 0;                                                       // 73
  virtual void FreePackPreloads() = 0;                                                       // 74
  virtual FsFileNameHandle_t SetPreparsedCacheFile(int type, const char* fileName) = 0;      // 75
  virtual bool FillKeyValues(KeyValues* node, int type, const char* fileName, const char* pathId) = 0;  // 76
  virtual KeyValues* LoadKeyValuesTree(int type, const char* fileName, const char* pathId) = 0;  // 77
  virtual bool ReadFirstKeyName(int type, const char* fileName, const char* pathId, char* dest,
                                int destSize) = 0;                                           // 78

  // More asynchronous I/O.
  virtual int AsyncWriteData(const char* fileName, const void* data, int bytes, bool freeMemory, bool append,
                             FsAsyncControl_t* control) = 0;                                 // 79
  virtual int AsyncWriteBuffer(const char* fileName, CGrowableBuffer* buffer, int bytes, bool freeMemory,
                               bool append, FsAsyncControl_t* control) = 0;                  // 80
  virtual int AsyncQueueReadsTagged(const FileAsyncRequest_t* requests, int count, const char* sourceFile,
                                    int line, FsAsyncControl_t* controls) = 0;               // 81

  virtual bool GetFileTypeName(const char* path, char16_t* dest, int destBytes) = 0;         // 82
  virtual bool ReadIntoBuffer(FsFileHandle_t file, CGrowableBuffer* buffer, int maxBytes,
                              FsAllocFunc_t alloc) = 0;                                      // 83

  // Aligned reads.
  virtual bool GetIoAlignment(FsFileHandle_t file, unsigned* offsetAlign, unsigned* sizeAlign,
                              unsigned* bufferAlign) = 0;                                    // 84
  virtual void* AllocAlignedReadBuffer(FsFileHandle_t file, int bytes, int offset) = 0;      // 85
  virtual void FreeAlignedReadBuffer(void* buffer) = 0;                                      // 86

  // Map packs.
  virtual void BeginMapPackHold() = 0;                                                       // 87
  virtual void EndMapPackHold() = 0;                                                         // 88

  virtual bool MakeRelativePath(const char* fullPath, const char* pathId, char* dest, int destSize) = 0;  // 89
  virtual int WidenShortValue(const uint16_t* value) = 0;                                    // 90
  virtual long GetNewestFileTime(const char* fileName, const char* pathId) = 0;              // 91
  virtual int GetReservedFlag() = 0;                                                         // 92

  // Pure-server tracking and the whitelist.
  virtual void EnableWhitelistFileTracking(bool enable, bool cacheStoreHashes, bool recheck) = 0;  // 93
  virtual void RegisterWhitelist(IFileWhitelist* whitelist, IFileList** reloadList) = 0;     // 94
  virtual void RebuildFileReportList() = 0;                                                  // 95
  virtual void IgnoredTrackingCall(const void* a, const void* b, const void* c) = 0;         // 96
  virtual int GetTrackedFileHash(const char* pathId, const char* fileName, int subOffset,
                                 FsFileHash_t* hash) = 0;                                    // 97
  virtual int TakeFilesToReport(FsTrackedFileReport_t* reports, int maximum) = 0;            // 98
  virtual int GetStoredValue() = 0;                                                          // 99
  virtual void SetStoredValue(int value) = 0;                                                // 100
  virtual void SetStoredOption(int value) = 0;                                               // 101

  // In-memory files and file caches.
  virtual IFileCache* NewFileCache() = 0;                                                    // 102
  virtual void QueueFilesIntoCache(IFileCache* cache, const char* const* fileNames, int count,
                                   const char* pathId) = 0;                                  // 103
  virtual bool FileCacheHasFile(IFileCache* cache, const char* fileName) = 0;                // 104
  virtual bool FileCacheIsComplete(IFileCache* cache) = 0;                                   // 105
  virtual void FreeFileCache(IFileCache* cache) = 0;                                         // 106
  virtual bool EnterMemoryFile(CMemoryFileBacking* backing, CMemoryFileBacking** existing) = 0;  // 107
  virtual void RemoveMemoryFile(CMemoryFileBacking* backing) = 0;                            // 108

  // Packed-store integrity.
  virtual void CheckPackedStoreHashes(bool registerWithTracker, bool recompute) = 0;         // 109
  virtual bool CheckPackedStoreChunkHash(int packId, int archiveIndex, int offset, const uint8_t* md5) = 0;  // 110
  virtual void ForgetFileSource(const char* fileName, const char* pathId) = 0;               // 111
  virtual bool FixUpPath(const char* fileName, char* dest, int destSize) = 0;                // 112

  // Backend file operations.
  virtual CStdFilesystemFile* FS_fopen(const char* fileName, const char* mode, int flags, int64_t* size) = 0;  // 113
  virtual void FS_SetBufferSize(CStdFilesystemFile* file, unsigned bytes) = 0;               // 114
  virtual void FS_fclose(CStdFilesystemFile* file) = 0;                                      // 115
  virtual int FS_fseek(CStdFilesystemFile* file, int64_t offset, int origin) = 0;            // 116
  virtual long FS_ftell(CStdFilesystemFile* file) = 0;                                       // 117
  virtual int FS_feof(CStdFilesystemFile* file) = 0;                                         // 118
  virtual int FS_fread(void* dest, int destSize, int count, CStdFilesystemFile* file) = 0;   // 119
  virtual int FS_fwrite(const void* src, int count, CStdFilesystemFile* file) = 0;           // 120
  virtual bool FS_SetMode(CStdFilesystemFile* file, bool text) = 0;                          // 121
  virtual int FS_vfprintf(CStdFilesystemFile* file, const char* format, va_list args) = 0;   // 122
  virtual int FS_ferror(CStdFilesystemFile* file) = 0;                                       // 123
  virtual int FS_fflush(CStdFilesystemFile* file) = 0;                                       // 124
  virtual char* FS_fgets(char* dest, int destSize, CStdFilesystemFile* file) = 0;            // 125
  virtual int FS_stat(const char* path, FsStat_t* buf, bool* flag) = 0;                      // 126
  virtual int FS_chmod(const char* path, int mode) = 0;                                      // 127
  virtual FsBackendFindHandle_t FS_FindFirstFile(const char* pattern, FsFindData_t* data) = 0;  // 128
  virtual bool FS_FindNextFile(FsBackendFindHandle_t handle, FsFindData_t* data) = 0;        // 129
  virtual bool FS_FindClose(FsBackendFindHandle_t handle) = 0;                               // 130
  virtual unsigned FS_SectorSize(CStdFilesystemFile* file) = 0;                              // 131

 protected:
  ~IFileSystem() = default;
};
