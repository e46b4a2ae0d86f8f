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
  // Adds a directory (with its zip0.zip...), a map (name ends in .bsp) or a store (.qpk) under pathId.
  virtual void InsertSearchPath(const char* path, const char* pathId, SearchPathAddPosition position) = 0;  // 7
  // Removes the entries of that path (absolute) and path ID (null: any not request-only); true if any.
  virtual bool DropSearchPath(const char* path, const char* pathId) = 0;                     // 8
  // Removes every search path.
  virtual void ClearSearchPaths() = 0;                                                       // 9
  // Removes every entry of that path ID (the others may change order).
  virtual void DropSearchPathsById(const char* pathId) = 0;                                  // 10
  // Makes lookups without a path ID skip (or no longer skip) the entries of pathId.
  virtual void SetPathIdRequestOnly(const char* pathId, bool requestOnly) = 0;               // 11
  // The full path name resolves to (ARCHIVE\inner for packs) into dest; null when not found.
  virtual const char* ResolveFullPath(const char* fileName, const char* pathId, char* dest, int destSize,
                                      int filter, int* pathType) = 0;                        // 12
  // The search paths of pathId joined with ';' into dest (cut to fit); their full length + 1.
  virtual int BuildSearchPathString(const char* pathId, bool includeZipPacks, char* dest, int destSize) = 0;  // 13
  // Adds a stored zip file at the tail under pathId; false when it is missing or does not parse.
  virtual bool MountZipFile(const char* zipFullPath, const char* pathId) = 0;                // 14

  // File and directory utilities.
  // Deletes the file under the write path of pathId (a warning when it cannot).
  virtual void RemoveFileFromDisk(const char* fileName, const char* pathId) = 0;             // 15
  // Renames a file under the write path; false on failure.
  virtual bool RenameFileOnDisk(const char* oldName, const char* newName, const char* pathId) = 0;  // 16
  // Creates the directory and its parents under the write path; the last creation's result.
  virtual int CreateDirectoryPath(const char* path, const char* pathId) = 0;                 // 17
  // True when path is a directory in one of the search paths of pathId.
  virtual bool IsDirectoryPath(const char* path, const char* pathId) = 0;                    // 18
  // The time as the C runtime's text, without the line break.
  virtual void FormatFileTime(char* dest, int destSize, long fileTime) = 0;                  // 19

  // Open files.
  // Sets the stdio buffer size of a backend file.
  virtual void SetBufferSize(FsFileHandle_t file, unsigned bytes) = 0;                       // 20
  // False once the file saw an error.
  virtual bool IsOk(FsFileHandle_t file) = 0;                                                // 21
  // True at the end of the file (and for a null handle).
  virtual bool EndOfFile(FsFileHandle_t file) = 0;                                           // 22
  // Reads one line (with its line break) into dest; dest, or null at the end.
  virtual char* ReadLine(char* dest, int maxChars, FsFileHandle_t file) = 0;                 // 23
  // Formats (at most 65,535 characters) and writes; bytes written.
  virtual int FPrintf(FsFileHandle_t file, const char* format, ...) = 0;                     // 24

  // Code modules.
  // Loads a code module found through the search paths of pathId (null: "EXECUTABLE_PATH"); null on failure.
  virtual void* LoadModuleFromSearchPaths(const char* fileName, const char* pathId, bool ignored) = 0;  // 25
  // Unloads a module handle from slot 25.
  virtual void UnloadModuleHandle(void* module) = 0;                                         // 26

  // Finding files.
  // Starts a find over every search path; the first bare name, or null with the handle -1.
  virtual const char* FindFirst(const char* wildCard, FsFindHandle_t* handle) = 0;           // 27
  // The next bare name (names returned from earlier search paths are skipped), or null.
  virtual const char* FindNext(FsFindHandle_t handle) = 0;                                   // 28
  // True when the current match is a directory.
  virtual bool FindMatchIsDirectory(FsFindHandle_t handle) = 0;                              // 29
  // Ends a find and frees its record (invalid handles are ignored).
  virtual void FindEnd(FsFindHandle_t handle) = 0;                                           // 30
  // As FindFirst, restricted to the search paths of pathId.
  virtual const char* FindFirstWithPathId(const char* wildCard, const char* pathId, FsFindHandle_t* handle) = 0;  // 31

  // Names.
  // As ResolveFullPath with no path ID and no filter.
  virtual const char* ResolveLocalPath(const char* fileName, char* dest, int destSize) = 0;  // 32
  // As MakeRelativePath with no path ID.
  virtual bool MakeRelativePathAnyId(const char* fullPath, char* dest, int destSize) = 0;    // 33
  // The process's current directory into dest; false when it does not fit.
  virtual bool GetWorkingDirectory(char* dest, int destSize) = 0;                            // 34
  // Interns the path in the file-name table; its handle.
  virtual FsFileNameHandle_t AddFileNameHandle(const char* path) = 0;                        // 35
  // The path of a file-name handle into dest; false for an unknown handle.
  virtual bool FileNameFromHandle(FsFileNameHandle_t handle, char* dest, int destSize) = 0;  // 36

  // Asynchronous I/O (results are job statuses; 0 is done).
  // Queues one read (or size) job per request; controls receive the jobs; Done.
  virtual int AsyncQueueReads(const FileAsyncRequest_t* requests, int count, FsAsyncControl_t* controls) = 0;  // 37
  // Queues an append of the bytes to the file; Done.
  virtual int AsyncAppendData(const char* fileName, const void* data, int bytes, bool freeMemory,
                              FsAsyncControl_t* control) = 0;                                // 38
  // Queues an append of one file to another; Done.
  virtual int AsyncAppendFromFile(const char* destination, const char* source, FsAsyncControl_t* control) = 0;  // 39
  // Runs every queued job of at least that priority on the calling thread.
  virtual void AsyncCompleteAll(int lowestPriority) = 0;                                     // 40
  // Runs every queued write job on the calling thread.
  virtual void AsyncCompleteAllWrites() = 0;                                                 // 41
  // Aborts every queued job and waits for handler-owned reads; Done.
  virtual int AsyncCancelAll() = 0;                                                          // 42
  // Suspends the async queue; true.
  virtual bool AsyncSuspendQueue() = 0;                                                      // 43
  // Resumes the async queue; true.
  virtual bool AsyncResumeQueue() = 0;                                                       // 44
  // Registers a handler that may take over async reads.
  virtual void AsyncAddReadHandler(IAsyncReadHandler* handler) = 0;                          // 45
  // Cancels a handler's reads and removes it.
  virtual void AsyncRemoveReadHandler(IAsyncReadHandler* handler) = 0;                       // 46
  // Keeps the file open across the async reads that name held (0xffff when held files are off); Done.
  virtual int AsyncBeginRead(const char* fileName, FsHeldFileHandle_t* held) = 0;            // 47
  // Releases a held file; it closes with the last reference; Done.
  virtual int AsyncEndRead(FsHeldFileHandle_t held) = 0;                                     // 48
  // With wait, runs or waits for the job; else raises its priority; its status.
  virtual int AsyncComplete(FsAsyncControl_t control, bool wait) = 0;                        // 49
  // The job's data and size once done (Pending while it runs); its status.
  virtual int AsyncQueryResult(FsAsyncControl_t control, void** data, int* size) = 0;        // 50
  // Aborts the job and discards its result; its status.
  virtual int AsyncCancel(FsAsyncControl_t control) = 0;                                     // 51
  // The job's status.
  virtual int AsyncQueryStatus(FsAsyncControl_t control) = 0;                                // 52
  // Changes the job's priority; Done, or Invalid.
  virtual int AsyncChangePriority(FsAsyncControl_t control, int priority) = 0;               // 53
  // Adds a reference to the job.
  virtual void AsyncRetainControl(FsAsyncControl_t control) = 0;                             // 54
  // Releases a reference to the job.
  virtual void AsyncReleaseControl(FsAsyncControl_t control) = 0;                            // 55

  // Constant operations: fixed answers, kept for their positions.
  // Always 1.
  virtual int ReturnsOne(const void* ignored) = 0;                                           // 56
  // Sets *progress to 0 and *done to true; true.
  virtual bool GetIdleProgress(const void* ignored, float* progress, bool* done) = 0;        // 57
  // Does nothing.
  virtual void IgnoredCallA(const void* ignored) = 0;                                        // 58
  // Always 0.
  virtual int ReturnsZero(const void* ignoredA, const void* ignoredB) = 0;                   // 59
  // Always true.
  virtual bool ReturnsTrue(const void* ignored) = 0;                                         // 60
  // Does nothing.
  virtual void IgnoredCallB(const void* ignored) = 0;                                        // 61

  // Diagnostics.
  // The current warning threshold.
  virtual int GetWarningThreshold() = 0;                                                     // 62
  // Prints the search paths ("Paths:", one quoted line per entry) through the host's messages.
  virtual void DumpSearchPaths() = 0;                                                        // 63
  // Where warning text goes (null: the debugger output).
  virtual void SetWarningOutput(FsWarningOutput_t output) = 0;                               // 64
  // Warnings of a level at or below the threshold print (default 1).
  virtual void SetWarningThreshold(FsWarningLevel level) = 0;                                // 65
  // Adds a function called with each file operation (file name, what happened).
  virtual void AddOperationLogger(FsOperationLogger_t logger) = 0;                           // 66
  // Removes the first registration of that function.
  virtual void RemoveOperationLogger(FsOperationLogger_t logger) = 0;                        // 67
  // Counters of reads and bytes read.
  virtual const FsIoStatistics_t* GetIoStatistics() = 0;                                     // 68

  // Opening and reading.
  // Opens name with flags; *resolvedName (when given) receives a heap copy of the full name.
  virtual FsFileHandle_t Open(const char* fileName, const char* options, int flags, const char* pathId,
                              char** resolvedName) = 0;                                      // 69
  // Reads count bytes into a buffer of destSize bytes; bytes read.
  virtual int ReadBounded(void* output, int destSize, int count, FsFileHandle_t file) = 0;   // 70
  // Reads the file (from startingByte, up to maxBytes) into *buffer, allocating it if null; bytes read.
  virtual int ReadWholeFile(const char* fileName, const char* pathId, void** buffer, bool nullTerminate,
                            bool alignedAlloc, int maxBytes, int startingByte, FsAllocFunc_t alloc) = 0;  // 71
  // The handle of a path already in the file-name table, or 0.
  virtual FsFileNameHandle_t FindFileNameHandle(const char* path) = 0;                       // 72

  // Pack preloads and key values.
  // Every mounted pack loads its preload section; also the key-values preload files.
  virtual void LoadPackPreloads() = 0;                                                       // 73
  // Every mounted pack frees its preload section; also the key-values preload data.
  virtual void FreePackPreloads() = 0;                                                       // 74
  // Names the pre-parsed key-values cache file of a type (0..2); its file-name handle.
  virtual FsFileNameHandle_t SetPreparsedCacheFile(int type, const char* fileName) = 0;      // 75
  // Parses the key-values file into node; false when missing or malformed.
  virtual bool FillKeyValues(KeyValues* node, int type, const char* fileName, const char* pathId) = 0;  // 76
  // Parses the key-values file into a new tree (a node even when the file is missing).
  virtual KeyValues* LoadKeyValuesTree(int type, const char* fileName, const char* pathId) = 0;  // 77
  // The first key of a key-values file into dest; false when there is none.
  virtual bool ReadFirstKeyName(int type, const char* fileName, const char* pathId, char* dest,
                                int destSize) = 0;                                           // 78

  // More asynchronous I/O.
  // Queues a write (or append) of the bytes; Done.
  virtual int AsyncWriteData(const char* fileName, const void* data, int bytes, bool freeMemory, bool append,
                             FsAsyncControl_t* control) = 0;                                 // 79
  // Queues a write (or append) of the buffer's bytes; Done.
  virtual int AsyncWriteBuffer(const char* fileName, CGrowableBuffer* buffer, int bytes, bool freeMemory,
                               bool append, FsAsyncControl_t* control) = 0;                  // 80
  // As AsyncQueueReads; the source file and line are ignored.
  virtual int AsyncQueueReadsTagged(const FileAsyncRequest_t* requests, int count, const char* sourceFile,
                                    int line, FsAsyncControl_t* controls) = 0;               // 81

  // The shell's type name of the file (wide text); false with a fallback text when there is none.
  virtual bool GetFileTypeName(const char* path, char16_t* dest, int destBytes) = 0;         // 82
  // Appends up to maxBytes of the open file to buffer; false on a short read.
  virtual bool ReadIntoBuffer(FsFileHandle_t file, CGrowableBuffer* buffer, int maxBytes,
                              FsAllocFunc_t alloc) = 0;                                      // 83

  // Aligned reads.
  // The offset, size and buffer alignment reads need; true when an alignment is above 1.
  virtual bool GetIoAlignment(FsFileHandle_t file, unsigned* offsetAlign, unsigned* sizeAlign,
                              unsigned* bufferAlign) = 0;                                    // 84
  // A read buffer for the file (sector-aligned with "-unbuffered_io").
  virtual void* AllocAlignedReadBuffer(FsFileHandle_t file, int bytes, int offset) = 0;      // 85
  // Frees a buffer of slot 85.
  virtual void FreeAlignedReadBuffer(void* buffer) = 0;                                      // 86

  // Map packs.
  // Keeps every map pack's file open until the matching EndMapPackHold.
  virtual void BeginMapPackHold() = 0;                                                       // 87
  // Ends a BeginMapPackHold; the outermost one lets map pack files close.
  virtual void EndMapPackHold() = 0;                                                         // 88

  // The name relative to the first search path of pathId that contains the full path; false if none.
  virtual bool MakeRelativePath(const char* fullPath, const char* pathId, char* dest, int destSize) = 0;  // 89
  // The 16-bit value zero-extended.
  virtual int WidenShortValue(const uint16_t* value) = 0;                                    // 90
  // The newest modification time among every copy of name.
  virtual long GetNewestFileTime(const char* fileName, const char* pathId) = 0;              // 91
  // Always 0.
  virtual int GetReservedFlag() = 0;                                                         // 92

  // Pure-server tracking and the whitelist.
  // Starts tracking files for the whitelist (fatal when called twice).
  virtual void EnableWhitelistFileTracking(bool enable, bool cacheStoreHashes, bool recheck) = 0;  // 93
  // Registers the whitelist (null: none); *reloadList receives the files to reload.
  virtual void RegisterWhitelist(IFileWhitelist* whitelist, IFileList** reloadList) = 0;     // 94
  // Rebuilds the tracker's list of files to report.
  virtual void RebuildFileReportList() = 0;                                                  // 95
  // Does nothing.
  virtual void IgnoredTrackingCall(const void* a, const void* b, const void* c) = 0;         // 96
  // The tracked hash of a file: 0 none, 1 a hash, 2 a packed-store file.
  virtual int GetTrackedFileHash(const char* pathId, const char* fileName, int subOffset,
                                 FsFileHash_t* hash) = 0;                                    // 97
  // Moves up to maximum tracked-file reports into the array; their count.
  virtual int TakeFilesToReport(FsTrackedFileReport_t* reports, int maximum) = 0;            // 98
  // A value the host stored with SetStoredValue.
  virtual int GetStoredValue() = 0;                                                          // 99
  // Stores a value for the host.
  virtual void SetStoredValue(int value) = 0;                                                // 100
  // Stores an option for the host.
  virtual void SetStoredOption(int value) = 0;                                               // 101

  // In-memory files and file caches.
  // A new file cache, or null.
  virtual IFileCache* NewFileCache() = 0;                                                    // 102
  // Reads the files whole, asynchronously, into memory files of the cache ("GAME").
  virtual void QueueFilesIntoCache(IFileCache* cache, const char* const* fileNames, int count,
                                   const char* pathId) = 0;                                  // 103
  // True when the name is a registered memory file.
  virtual bool FileCacheHasFile(IFileCache* cache, const char* fileName) = 0;                // 104
  // True when the cache has no read pending.
  virtual bool FileCacheIsComplete(IFileCache* cache) = 0;                                   // 105
  // Aborts the cache's reads and releases its memory files.
  virtual void FreeFileCache(IFileCache* cache) = 0;                                         // 106
  // Registers a memory file; false with *existing set when the name already has one.
  virtual bool EnterMemoryFile(CMemoryFileBacking* backing, CMemoryFileBacking** existing) = 0;  // 107
  // Drops one registration of a memory file; it goes at zero.
  virtual void RemoveMemoryFile(CMemoryFileBacking* backing) = 0;                            // 108

  // Packed-store integrity.
  // Checks the trees and chunk tables of every mounted store, recomputes and registers their hashes.
  virtual void CheckPackedStoreHashes(bool registerWithTracker, bool recompute) = 0;         // 109
  // True when the MD5 of that chunk of a mounted store matches its table.
  virtual bool CheckPackedStoreChunkHash(int packId, int archiveIndex, int offset, const uint8_t* md5) = 0;  // 110
  // Forgets where the tracker saw the file come from.
  virtual void ForgetFileSource(const char* fileName, const char* pathId) = 0;               // 111
  // The name fixed up for searching (lower case, '\\' separators) into dest; true.
  virtual bool FixUpPath(const char* fileName, char* dest, int destSize) = 0;                // 112

  // Backend file operations.
  // Opens a backend file (native read-only for "rb" when filesystem_native is set); null on failure.
  virtual CStdFilesystemFile* FS_fopen(const char* fileName, const char* mode, int flags, int64_t* size) = 0;  // 113
  // Sets a backend file's buffer size.
  virtual void FS_SetBufferSize(CStdFilesystemFile* file, unsigned bytes) = 0;               // 114
  // Closes and deletes a backend file.
  virtual void FS_fclose(CStdFilesystemFile* file) = 0;                                      // 115
  // Moves a backend file's position; 0 on success.
  virtual int FS_fseek(CStdFilesystemFile* file, int64_t offset, int origin) = 0;            // 116
  // A backend file's position.
  virtual long FS_ftell(CStdFilesystemFile* file) = 0;                                       // 117
  // Non-zero at a backend file's end.
  virtual int FS_feof(CStdFilesystemFile* file) = 0;                                         // 118
  // Reads from a backend file into a buffer of destSize bytes; bytes read.
  virtual int FS_fread(void* dest, int destSize, int count, CStdFilesystemFile* file) = 0;   // 119
  // Writes to a backend file; bytes written.
  virtual int FS_fwrite(const void* src, int count, CStdFilesystemFile* file) = 0;           // 120
  // Switches a backend file between text and binary mode.
  virtual bool FS_SetMode(CStdFilesystemFile* file, bool text) = 0;                          // 121
  // Formats and writes to a backend file; bytes written.
  virtual int FS_vfprintf(CStdFilesystemFile* file, const char* format, va_list args) = 0;   // 122
  // Non-zero once a backend file saw an error.
  virtual int FS_ferror(CStdFilesystemFile* file) = 0;                                       // 123
  // Flushes a backend file; 0 on success.
  virtual int FS_fflush(CStdFilesystemFile* file) = 0;                                       // 124
  // Reads a line from a backend file into dest; dest, or null at the end.
  virtual char* FS_fgets(char* dest, int destSize, CStdFilesystemFile* file) = 0;            // 125
  // Stats a path (0) or fails (-1).
  virtual int FS_stat(const char* path, FsStat_t* buf, bool* flag) = 0;                      // 126
  // Changes a path's mode bits; the C runtime's result (-1 for a null path).
  virtual int FS_chmod(const char* path, int mode) = 0;                                      // 127
  // Starts a directory listing of pattern; the find handle, or -1.
  virtual FsBackendFindHandle_t FS_FindFirstFile(const char* pattern, FsFindData_t* data) = 0;  // 128
  // The next entry of a listing; false at the end.
  virtual bool FS_FindNextFile(FsBackendFindHandle_t handle, FsFindData_t* data) = 0;        // 129
  // Ends a listing.
  virtual bool FS_FindClose(FsBackendFindHandle_t handle) = 0;                               // 130
  // The sector size reads of the file align to.
  virtual unsigned FS_SectorSize(CStdFilesystemFile* file) = 0;                              // 131

 protected:
  ~IFileSystem() = default;
};
