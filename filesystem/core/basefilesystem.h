// CBaseFileSystem: the core of the file system. Implements nearly every operation
// of both interface faces; CFileSystem_Stdio supplies the backend operations.
//
// Lock order (outer first): search-path mutex -> path symbol table lock.
// The symbol table lock is taken around single calls only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "async/asyncio.h"
#include "core/diagnostics.h"
#include "core/pathsymbols.h"
#include "core/searchpath.h"
#include "core/searchpathsnapshot.h"
#include "find/findrecord.h"
#include "filesystem/ifilesystem.h"
#include "memory/memoryfileregistry.h"
#include "rung0/threadtools.h"
#include "rung1/appsystem.h"
#include "rung1/filenamehandletable.h"
#include "tracker/filetracker.h"

class CSearchPathIterator;
class CFileHandle;
class CPreparsedKeyValuesCache;

class CBaseFileSystem : public CRung1AppSystem<IFileSystem, 0> {
 public:
  CBaseFileSystem();
  virtual ~CBaseFileSystem();

  // --- App system (0-6) ---
  int StartUp() override;
  void Terminate() override;

  // --- Search paths ---
  void InsertSearchPath(const char* path, const char* pathId, SearchPathAddPosition position) override;
  bool DropSearchPath(const char* path, const char* pathId) override;
  void ClearSearchPaths() override;
  void DropSearchPathsById(const char* pathId) override;
  void SetPathIdRequestOnly(const char* pathId, bool requestOnly) override;
  const char* ResolveFullPath(const char* fileName, const char* pathId, char* dest, int destSize, int filter,
                              int* pathType) override;
  int BuildSearchPathString(const char* pathId, bool includeZipPacks, char* dest, int destSize) override;
  bool MountZipFile(const char* zipFullPath, const char* pathId) override;

  void RemoveFileFromDisk(const char* fileName, const char* pathId) override;
  bool RenameFileOnDisk(const char* oldName, const char* newName, const char* pathId) override;
  int CreateDirectoryPath(const char* path, const char* pathId) override;
  bool IsDirectoryPath(const char* path, const char* pathId) override;
  void FormatFileTime(char* dest, int destSize, long fileTime) override;

  void SetBufferSize(FsFileHandle_t file, unsigned bytes) override;
  bool IsOk(FsFileHandle_t file) override;
  bool EndOfFile(FsFileHandle_t file) override;
  char* ReadLine(char* dest, int maxChars, FsFileHandle_t file) override;
  int FPrintf(FsFileHandle_t file, const char* format, ...) override;

  void* LoadModuleFromSearchPaths(const char* fileName, const char* pathId, bool ignored) override;
  void UnloadModuleHandle(void* module) override;

  const char* FindFirst(const char* wildCard, FsFindHandle_t* handle) override;
  const char* FindNext(FsFindHandle_t handle) override;
  bool FindMatchIsDirectory(FsFindHandle_t handle) override;
  void FindEnd(FsFindHandle_t handle) override;
  const char* FindFirstWithPathId(const char* wildCard, const char* pathId, FsFindHandle_t* handle) override;

  const char* ResolveLocalPath(const char* fileName, char* dest, int destSize) override;
  bool MakeRelativePathAnyId(const char* fullPath, char* dest, int destSize) override;
  bool GetWorkingDirectory(char* dest, int destSize) override;
  FsFileNameHandle_t AddFileNameHandle(const char* path) override;
  bool FileNameFromHandle(FsFileNameHandle_t handle, char* dest, int destSize) override;

  int AsyncQueueReads(const FileAsyncRequest_t* requests, int count, FsAsyncControl_t* controls) override;
  int AsyncAppendData(const char* fileName, const void* data, int bytes, bool freeMemory,
                      FsAsyncControl_t* control) override;
  int AsyncAppendFromFile(const char* destination, const char* source, FsAsyncControl_t* control) override;
  void AsyncCompleteAll(int lowestPriority) override;
  void AsyncCompleteAllWrites() override;
  int AsyncCancelAll() override;
  bool AsyncSuspendQueue() override;
  bool AsyncResumeQueue() override;
  void AsyncAddReadHandler(IAsyncReadHandler* handler) override;
  void AsyncRemoveReadHandler(IAsyncReadHandler* handler) override;
  int AsyncBeginRead(const char* fileName, FsHeldFileHandle_t* held) override;
  int AsyncEndRead(FsHeldFileHandle_t held) override;
  int AsyncComplete(FsAsyncControl_t control, bool wait) override;
  int AsyncQueryResult(FsAsyncControl_t control, void** data, int* size) override;
  int AsyncCancel(FsAsyncControl_t control) override;
  int AsyncQueryStatus(FsAsyncControl_t control) override;
  int AsyncChangePriority(FsAsyncControl_t control, int priority) override;
  void AsyncRetainControl(FsAsyncControl_t control) override;
  void AsyncReleaseControl(FsAsyncControl_t control) override;

  // Constant operations: CFileSystem_Stdio overrides 56-60.
  int ReturnsOne(const void*) override { return 1; }
  bool GetIdleProgress(const void*, float* progress, bool* done) override;
  void IgnoredCallA(const void*) override {}
  int ReturnsZero(const void*, const void*) override { return 0; }
  bool ReturnsTrue(const void*) override { return true; }
  void IgnoredCallB(const void*) override {}

  int GetWarningThreshold() override { return m_diagnostics.WarningLevel(); }
  void DumpSearchPaths() override;
  void SetWarningOutput(FsWarningOutput_t output) override;
  void SetWarningThreshold(FsWarningLevel level) override;
  void AddOperationLogger(FsOperationLogger_t logger) override;
  void RemoveOperationLogger(FsOperationLogger_t logger) override;
  const FsIoStatistics_t* GetIoStatistics() override;

  // final (here and on FixUpPath): the core's own calls of these, on an open's and
  // a read's way, are direct rather than through the table.
  FsFileHandle_t Open(const char* fileName, const char* options, int flags, const char* pathId,
                      char** resolvedName) final;
  int ReadBounded(void* output, int destSize, int count, FsFileHandle_t file) final;
  int ReadWholeFile(const char* fileName, const char* pathId, void** buffer, bool nullTerminate, bool alignedAlloc,
                    int maxBytes, int startingByte, FsAllocFunc_t alloc) override;
  FsFileNameHandle_t FindFileNameHandle(const char* path) override;

  void LoadPackPreloads() override;
  void FreePackPreloads() override;
  FsFileNameHandle_t SetPreparsedCacheFile(int type, const char* fileName) override;
  bool FillKeyValues(KeyValues* node, int type, const char* fileName, const char* pathId) override;
  KeyValues* LoadKeyValuesTree(int type, const char* fileName, const char* pathId) override;
  bool ReadFirstKeyName(int type, const char* fileName, const char* pathId, char* dest, int destSize) override;

  int AsyncWriteData(const char* fileName, const void* data, int bytes, bool freeMemory, bool append,
                     FsAsyncControl_t* control) override;
  int AsyncWriteBuffer(const char* fileName, CGrowableBuffer* buffer, int bytes, bool freeMemory, bool append,
                       FsAsyncControl_t* control) override;
  int AsyncQueueReadsTagged(const FileAsyncRequest_t* requests, int count, const char* sourceFile, int line,
                            FsAsyncControl_t* controls) override;

  bool GetFileTypeName(const char* path, char16_t* dest, int destBytes) override;
  bool ReadIntoBuffer(FsFileHandle_t file, CGrowableBuffer* buffer, int maxBytes, FsAllocFunc_t alloc) override;

  bool GetIoAlignment(FsFileHandle_t file, unsigned* offsetAlign, unsigned* sizeAlign,
                      unsigned* bufferAlign) override;
  void* AllocAlignedReadBuffer(FsFileHandle_t file, int bytes, int offset) override;
  void FreeAlignedReadBuffer(void* buffer) override;

  void BeginMapPackHold() override;
  void EndMapPackHold() override;

  bool MakeRelativePath(const char* fullPath, const char* pathId, char* dest, int destSize) override;
  int WidenShortValue(const uint16_t* value) override { return *value; }
  long GetNewestFileTime(const char* fileName, const char* pathId) override;
  int GetReservedFlag() override;

  void EnableWhitelistFileTracking(bool enable, bool cacheStoreHashes, bool recheck) override;
  void RegisterWhitelist(IFileWhitelist* whitelist, IFileList** reloadList) override;
  void RebuildFileReportList() override;
  void IgnoredTrackingCall(const void*, const void*, const void*) override {}
  int GetTrackedFileHash(const char* pathId, const char* fileName, int subOffset, FsFileHash_t* hash) override;
  int TakeFilesToReport(FsTrackedFileReport_t* reports, int maximum) override;
  int GetStoredValue() override;
  void SetStoredValue(int value) override;
  void SetStoredOption(int value) override;

  IFileCache* NewFileCache() override;
  void QueueFilesIntoCache(IFileCache* cache, const char* const* fileNames, int count, const char* pathId) override;
  bool FileCacheHasFile(IFileCache* cache, const char* fileName) override;
  bool FileCacheIsComplete(IFileCache* cache) override;
  void FreeFileCache(IFileCache* cache) override;
  bool EnterMemoryFile(CMemoryFileBacking* backing, CMemoryFileBacking** existing) override;
  void RemoveMemoryFile(CMemoryFileBacking* backing) override;

  void CheckPackedStoreHashes(bool registerWithTracker, bool recompute) override;
  bool CheckPackedStoreChunkHash(int packId, int archiveIndex, int offset, const uint8_t* md5) override;
  void ForgetFileSource(const char* fileName, const char* pathId) override;
  bool FixUpPath(const char* fileName, char* dest, int destSize) final;

  // Backend operations: abstract here except 121 and 131.
  bool FS_SetMode(CStdFilesystemFile*, bool) override { return false; }
  unsigned FS_SectorSize(CStdFilesystemFile*) override { return 1; }

  // --- Base face ---
  int Read(void* output, int count, FsFileHandle_t file) override;
  int Write(const void* input, int count, FsFileHandle_t file) override;
  FsFileHandle_t Open(const char* fileName, const char* options, const char* pathId) override;
  void Close(FsFileHandle_t file) override;
  void Seek(FsFileHandle_t file, int offset, FsSeekOrigin origin) override;
  unsigned Tell(FsFileHandle_t file) override;
  unsigned Size(const char* fileName, const char* pathId) override;
  unsigned Size(FsFileHandle_t file) override;
  void Flush(FsFileHandle_t file) override;
  bool PrefetchFile(const char* fileName, const char* pathId) override;
  bool FileExists(const char* fileName, const char* pathId) override;
  bool IsFileWritable(const char* fileName, const char* pathId) override;
  bool SetFileWritable(const char* fileName, bool writable, const char* pathId) override;
  long GetFileTime(const char* fileName, const char* pathId) override;
  bool ReadFileToBuffer(const char* fileName, const char* pathId, CGrowableBuffer* buffer, int maxBytes,
                        int startingByte, FsAllocFunc_t alloc) override;
  bool WriteFileFromBuffer(const char* fileName, const char* pathId, CGrowableBuffer* buffer) override;
  bool ExtractZipToDirectory(const char* zipPath, const char* pathId, const char* destinationDirectory) override;

  // --- Internal operations shared by the core's parts ---

  // Backend open and close with the open-file registry's bookkeeping and reports.
  // nameIsFixed: the name is already in fixed form (a directory entry's text joined
  // with a fixed relative name), so the backend's own fixing is skipped.
  // deferSize: the file may take its size when first needed (*size is then
  // kBackendSizeDeferred; see BackendOptions). placeFile/placeContext: storage for
  // the file object (BackendOptions::placeFile). fixedNameLength: the fixed
  // name's length when the caller knows it (0: measured where needed).
  CStdFilesystemFile* OpenBackendFile(const char* fullName, const char* options, int flags, int64_t* size,
                                      bool nameIsFixed = false, bool deferSize = false,
                                      void* (*placeFile)(void* context, size_t size) = nullptr,
                                      void* placeContext = nullptr, size_t fixedNameLength = 0);
  // OpenBackendFile of a name still to be fixed (its name buffer on a frame of its own).
  [[gnu::noinline]] CStdFilesystemFile* OpenUnfixedBackendFile(const char* fullName, const char* options, int flags,
                                                              int64_t* size, bool deferSize,
                                                              void* (*placeFile)(void* context, size_t size),
                                                              void* placeContext);
  // False when a write to the file failed (at the close or before): bytes its
  // writes had accepted are not all in the file. A failure the close raises is
  // reported by name.
  bool CloseBackendFile(CStdFilesystemFile* file);
  // Reads at an explicit offset without moving the file's position (for files that
  // several readers share); -1 when the backend file cannot.
  virtual int ReadBackendFileAt(CStdFilesystemFile* file, void* dest, int destSize, int count, int64_t offset) {
    return -1;
  }
  // Whether the backend stat of path (FS_stat) would succeed; a backend may answer
  // without making the stat.
  virtual bool BackendPathExists(const char* path) {
    FsStat_t st{};
    return FS_stat(path, &st, nullptr) == 0;
  }

  // The find-first under slots 27 and 31; storeId (may be null) receives the store
  // ID of the first match's search path.
  const char* FindFirstInternal(const char* wildCard, const char* pathId, FsFindHandle_t* handle, int* storeId);
  // Ends the finds a host left open at unload: their copies of the search paths
  // hold packs, which must be released while the backend exists. Their backend
  // finds are left to the platform layer, which closes them with its own table.
  void EndAllFinds();

  // The warning channel: prints when level <= the warning threshold.
  void PrintFsWarning(int level, const char* format, ...) QFS_PRINTF(3, 4);

  // "//ID/name" prefix: advances *name past it and makes *pathId the parsed ID
  // (null for '*'). scratch receives the ID text (MAX_PATH bytes).
  void SplitPathIdPrefix(const char** name, const char** pathId, char* scratch);
  // Directory a new file is written to (never null).
  const char* ResolveWritePath(const char* fileName, const char* pathId);
  PathIdRecord_t* FindOrAddPathIdRecord(PathSymbol_t pathId, int requestOnly);
  // Removes every entry whose pack is a map pack.
  void RemoveMapSearchPaths();
  // Interns a path ID; null gives the invalid symbol.
  static PathSymbol_t InternPathId(const char* pathId);

  // Copies the search-path list under the search-path mutex.
  std::vector<CSearchPathEntry> SnapshotSearchPaths();
  // The list as one shared immutable copy (with its own references to packs and
  // stores), rebuilt after the list changes: iterators share it, so a walk costs
  // no copy of the list, and taking it writes no cache line another thread writes.
  CSearchPathSnapshotRef SharedSearchPaths();
  // Its rare half: the copy made and published after a change (under the mutex).
  [[gnu::noinline, gnu::cold]] CSearchPathSnapshotRef PublishSharedSearchPaths();
  // Every change of m_searchPaths (or of an entry in it) calls this, under the mutex.
  void SearchPathsChanged();
  CThreadMutex& SearchPathMutex() { return m_searchPathMutex; }

  // The list of open zip pack files (shared by search paths). It holds no
  // references: a pack takes itself off at its final release.
  void AddOpenPack(CPackFile* pack);
  void RemoveOpenPack(CPackFile* pack);
  // The last listed pack that matches and whose count has not reached 0, with one
  // reference for the caller; null when there is none.
  CPackFile* FindOpenPack(const std::function<bool(const CPackFile*)>& matches);

  // The file tracker, and whether its hooks record: every tracking mode but 0
  // (off) does, the initial -1 (undecided) included.
  CFileTracker2& Tracker() { return m_tracker; }
  bool TrackingOn() const { return m_trackingMode.load(std::memory_order_relaxed) != 0; }

  bool DebugOutputEnabled() const { return m_fsDebug; }
  CFsDiagnostics& Diagnostics() { return m_diagnostics; }
  // Atomic additions to the statistics block (low 32-bit halves of the counters).
  void AddIoStatistics(uint32_t reads, uint32_t bytes);
  CAsyncIo& AsyncIo() { return m_async; }

 protected:
  FsFileHandle_t OpenForWrite(const char* fileName, const char* options, const char* pathId);
  FsFileHandle_t OpenForRead(const char* fileName, const char* options, int flags, const char* pathId,
                             char** resolvedName);
  FsFileHandle_t OpenAbsolute(const char* name, const char* options, int flags, char** resolvedName);
  CFileHandle* OpenLooseFile(const char* fullName, const char* options, int flags, bool nameIsFixed,
                             size_t fixedNameLength = 0);
  CFileHandle* OpenFromStore(CPackedStoreRefCount* store, const char* name);
  // The tracker's notice of a file opened through a search-path entry (when
  // tracking is on; tested in line, so an open makes no call while it is off).
  void NoteOpenToTracker(const char* name, const CSearchPathEntry& entry, CFileHandle* handle) {
    if (TrackingOn()) NoteTrackedOpen(name, entry, handle);
  }
  void NoteTrackedOpen(const char* name, const CSearchPathEntry& entry, CFileHandle* handle);
  template <class Test>
  bool ForEachWritableCandidate(const char* fileName, const char* pathId, Test test);
  // GetFileTime (newest false) and GetNewestFileTime (true).
  long WalkFileTimes(const char* fileName, const char* pathId, bool newest);

  void InsertSearchPathInternal(const char* path, const char* pathId, SearchPathAddPosition position,
                                bool mountZips);
  void MountDirectoryZips(const char* directory, const char* pathId, SearchPathAddPosition position,
                          int* mountedCount);
  void MountMapPack(const char* path, const char* pathId, SearchPathAddPosition position);
  void MountPackedStore(const char* path, const char* pathId, SearchPathAddPosition position);
  // Text of the first plain directory entry with the path ID (null: any), or null.
  const char* FindWritePathEntry(const char* pathId);
  // Clears the entry's trusted flag, then sets it when a registered whitelist trusts it.
  void RecomputeTrustedFlag(CSearchPathEntry& entry);
  // Insert and remove under the search-path mutex, marking the list changed.
  CSearchPathEntry& InsertEntry(size_t index, CSearchPathEntry&& entry);
  void RemoveEntryAt(size_t index);
  static int NextStoreId();

  // What every open reads, on the object's first line with its table pointer
  // (each is explained where it was: tracking, the whitelist, diagnostics).
  std::atomic<IFileWhitelist*> m_whitelist{nullptr};  // registered on the main thread
  std::atomic<int> m_trackingMode{-1};  // -1 undecided, 0 off, 1 on; set once
  std::atomic<bool> m_hasBasePathEntries{false};  // some entry has the path ID "BASE_PATH"
  bool m_fsDebug = false;

  // Next, the rest of what an open reads on every call, so that it spans few
  // pages: the diagnostics (the warning level and output, the open-file
  // registry, the loggers and the statistics block) and whether any in-memory
  // file is registered (memory/).
  CFsDiagnostics m_diagnostics{this};
  CMemoryFileRegistry m_memoryFiles;

  // Search paths (guarded by m_searchPathMutex for snapshots and scans).
  CThreadMutex m_searchPathMutex;
  std::vector<CSearchPathEntry> m_searchPaths;
  // None published: rebuild (under m_searchPathMutex). Walks take it without the
  // search-path mutex.
  CPublishedSearchPaths m_sharedSearchPaths;
  std::vector<PathIdRecord_t*> m_pathIdRecords;
  std::vector<CPackFile*> m_openPacks;
  int m_mapPackHoldCount = 0;  // map-access nesting (main thread only)

  CFileNameHandleTable m_fileNames;

  // --- Tracking and the whitelist (tracker/, whitelist/) ---
  CFileTracker2 m_tracker;
  // m_whitelist (opens on any thread read it) and m_trackingMode are at the top.
  int m_storedValue = 0;
  int m_storedOption = 0;
  // Open finds (find/). The pool has a lock of its own, a leaf.
  CFindRecordPool m_findRecords;

  // --- Zip packs (packs/mappackhold.cpp) ---
  // The map packs BeginMapPackHold took a reference and an open-file count on;
  // EndMapPackHold gives back exactly these, whatever the map search paths became.
  std::vector<CPackFile*> m_mapPackHolds;

  // --- Asynchronous I/O (async/) ---
  CAsyncIo m_async{this};

  // --- Key values (keyvalues/) ---
  static constexpr int kKeyValuesCacheTypes = 3;
  struct KeyValuesCacheSlot {
    FsFileNameHandle_t file = 0;                // the cache file (SetPreparsedCacheFile)
    CPreparsedKeyValuesCache* cache = nullptr;  // loaded by LoadPackPreloads; read-only after
  };
  KeyValuesCacheSlot m_keyValuesCaches[kKeyValuesCacheTypes];
  // Loads (unless "-fs_nopreloaddata") and frees the caches of the slots.
  void LoadKeyValuesCaches();
  void FreeKeyValuesCaches();
  // The type's cache when it holds fileName (*handle set to the name's handle).
  const CPreparsedKeyValuesCache* CacheHolding(int type, const char* fileName, FsFileNameHandle_t* handle);

  // --- In-memory files (memory/; the registry is near the top) ---
  // The open of a fixed name served from memory: true when the registry decided
  // (*handle is the memory handle, or null for a file known to be missing).
  bool OpenMemoryFile(const char* fixedName, const char* options, const char* pathId, CFileHandle** handle);
};

// The module's file system (set by the constructor).
extern IFileSystem* g_pFullFileSystem;
// Set by the queued loader: ends a map load in progress when the file system terminates.
extern void (*g_pfnAbandonQueuedLoad)();
extern CBaseFileSystem* g_pBaseFileSystem;
