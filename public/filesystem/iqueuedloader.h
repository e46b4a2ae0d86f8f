// The queued loader: batches the file reads of a map load, sorts them by urgency
// and place on disk, issues them as asynchronous reads and delivers every
// completion on the thread that services the load. Operations are called by
// position: their order is the binary contract.
#pragma once

#include <cstdint>

#include "rung1/interface.h"

#define QUEUEDLOADER_INTERFACE_VERSION "QueuedLoaderVersion004"

class CFunctor;

// 0 no error; -1 the file could not be opened or was not found; -2 any other read failure.
using LoaderError_t = int32_t;
constexpr LoaderError_t LOADERERROR_NONE = 0;
constexpr LoaderError_t LOADERERROR_FILEOPEN = -1;
constexpr LoaderError_t LOADERERROR_READING = -2;

enum LoaderPriority : int32_t {
  LOADERPRIORITY_ANYTIME = 0,
  LOADERPRIORITY_BEFOREPLAY = 1,
  LOADERPRIORITY_DURINGPRELOAD = 2,  // high priority; also every file of the map itself
};

// (context, second context, data, bytes, error). Runs on the thread calling ServiceLoad.
using LoaderJobCallback_t = void (*)(void* context, void* context2, const void* data, int32_t bytes,
                                     LoaderError_t error);
// (map name, context, value): the load has ended.
using LoaderEndCallback_t = void (*)(const char* mapName, void* context, void* value);

// What a caller queues (fields in this order).
struct LoaderJobRequest_t {
  const char* fileName = nullptr;  // relative (through the search paths) or absolute
  const char* pathId = nullptr;
  LoaderJobCallback_t callback = nullptr;  // null: anonymous, claimed later by name
  void* context = nullptr;
  void* context2 = nullptr;
  void* targetBuffer = nullptr;  // null: the loader allocates
  int32_t bytes = 0;             // 0: the whole file
  int32_t startOffset = 0;
  LoaderPriority priority = LOADERPRIORITY_ANYTIME;
  bool keepBuffer = false;  // an allocated buffer is not freed after the callback (free it with
                            // IFileSystem::FreeAlignedReadBuffer)
};

// Resource types a map load sorts its names into.
enum ResourcePreload_t : int32_t {
  RESOURCEPRELOAD_UNKNOWN = 0,
  RESOURCEPRELOAD_SOUND,
  RESOURCEPRELOAD_MATERIAL,
  RESOURCEPRELOAD_MODEL,
  RESOURCEPRELOAD_CUBEMAP,
  RESOURCEPRELOAD_STATICPROPLIGHTING,
  RESOURCEPRELOAD_ANONYMOUS,
  RESOURCEPRELOAD_COUNT
};

// A host's preloader of one resource type. Slots in this order.
class IResourcePreload {
 public:
  // Creates the resource, queuing its file jobs with IQueuedLoader::QueueFileJob; false on failure.
  virtual bool CreateResource(const char* name) = 0;  // 0
  virtual void PreloadReservedA(bool flag) = 0;       // 1: not called by the loader
  virtual void PreloadReservedB() = 0;                // 2: not called by the loader
  virtual void PurgeAll() = 0;                        // 3: drops the type's preloaded resources

 protected:
  ~IResourcePreload() = default;
};

// Where a load reports its progress. Slots in this order.
class ILoaderProgress {
 public:
  virtual void ProgressReservedA() = 0;             // 0: not called by the loader
  virtual void ProgressReservedB() = 0;             // 1: not called by the loader
  virtual void ReportProgress(float fraction) = 0;  // 2

 protected:
  ~ILoaderProgress() = default;
};

// Slots 0-4 are the application-system operations; the loader does no work in them.
class IQueuedLoader {
 public:
  virtual bool ConnectToHost(CreateInterfaceFn factory) = 0;  // 0: true
  virtual void DisconnectFromHost() = 0;                      // 1
  virtual void* LookupInterface(const char* name) = 0;        // 2: null
  virtual int StartUp() = 0;                                  // 3: 1
  virtual void Terminate() = 0;                               // 4
  // Installs the preloader of a type (0-6) and returns it.
  virtual IResourcePreload* SetTypePreloader(int type, IResourcePreload* preloader) = 0;  // 5
  virtual ILoaderProgress* SetProgressSink(ILoaderProgress* sink) = 0;                    // 6
  virtual bool StartMapPreload(const char* a, const char* b, void* c) = 0;                // 7: false
  virtual void FinishMapPreload(void* a) = 0;                                              // 8: nothing
  // Takes a job while a load is active; false when idle or for an anonymous job of priority 0.
  virtual bool QueueFileJob(const LoaderJobRequest_t* request) = 0;  // 9
  virtual void NoteMapResource(const char* name) = 0;                // 10: nothing
  // Starts a map load: routes the map name, asks the preloaders for their jobs and issues them.
  virtual void StartLoad(const char* mapName, LoaderEndCallback_t endCallback, void* context,
                         void* value) = 0;  // 11
  // Runs the call at the next ServiceLoad; the caller's reference passes to the loader.
  virtual void PostMainThreadCall(CFunctor* functor) = 0;  // 12
  // Runs completions and posted calls; true when no load is in progress any more.
  virtual bool ServiceLoad() = 0;  // 13
  // Hands out a finished anonymous job's buffer (the caller frees it with
  // IFileSystem::FreeAlignedReadBuffer) and size.
  virtual bool TakeAnonymousResult(const char* name, void** data, int32_t* bytes, LoaderError_t* error) = 0;  // 14
  // The same, delivered to callback on the host's shared pool; the buffer is freed after it.
  virtual bool TakeAnonymousResultAsync(const char* name, LoaderJobCallback_t callback, void* context,
                                        void* context2) = 0;  // 15
  virtual bool IsLoadActive() = 0;          // 16
  virtual bool IsLoadFlagged() = 0;         // 17: false
  virtual bool IsIdle() = 0;                // 18: not loading, nothing queued or active
  virtual bool IsGatheringRequests() = 0;   // 19
  virtual bool DefersCompletions() = 0;     // 20
  virtual uint32_t GetSpewFlags() = 0;      // 21: from loader_spew_info
  virtual void PurgePreloaded() = 0;        // 22
  virtual ~IQueuedLoader() = default;       // 23 (two entries on this ABI)
};

// Bits of GetSpewFlags.
enum : uint32_t {
  LOADER_SPEW_TIMING = 1,
  LOADER_SPEW_COMPLETIONS = 2,
  LOADER_SPEW_LATECOMPLETIONS = 4,
  LOADER_SPEW_PURGES = 8,
};
