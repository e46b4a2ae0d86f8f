// CQueuedLoader: the module's queued loader (see filesystem/iqueuedloader.h).
//
// Threads: QueueFileJob may be called from any thread while a load is active;
// reads complete on the file system's workers, whose completions only post calls
// to the main-thread list; ServiceLoad (the host's main thread) runs them, so every
// job callback runs there. StartLoad, the reset and the dump run on the main thread.
//
// Locks (leaves; none is held while another is taken, nor across a call out of the
// loader): the job-table lock, the anonymous-table lock, the main-thread lock (around
// the end of a load). The pending and deferred lists, the main-thread list and the
// spent buffers are lock-free stacks; counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/iqueuedloader.h"
#include "loader/loaderjob.h"
#include "rung0/threadtools.h"
#include "rung1/filenamehandletable.h"

class IFileSystem;
struct FileAsyncRequest_t;
enum class FsJobStatus : int32_t;

class CQueuedLoader final : public IQueuedLoader {
 public:
  CQueuedLoader();
  ~CQueuedLoader() override;
  CQueuedLoader(const CQueuedLoader&) = delete;
  CQueuedLoader& operator=(const CQueuedLoader&) = delete;

  bool ConnectToHost(CreateInterfaceFn) override { return true; }
  void DisconnectFromHost() override {}
  void* LookupInterface(const char*) override { return nullptr; }
  int StartUp() override { return 1; }
  void Terminate() override {}
  IResourcePreload* SetTypePreloader(int type, IResourcePreload* preloader) override;
  ILoaderProgress* SetProgressSink(ILoaderProgress* sink) override;
  bool StartMapPreload(const char*, const char*, void*) override { return false; }
  void FinishMapPreload(void*) override {}
  bool QueueFileJob(const LoaderJobRequest_t* request) override;
  void NoteMapResource(const char*) override {}
  void StartLoad(const char* mapName, LoaderEndCallback_t endCallback, void* context, void* value) override;
  void PostMainThreadCall(CFunctor* functor) override;
  bool ServiceLoad() override;
  bool TakeAnonymousResult(const char* name, void** data, int32_t* bytes, LoaderError_t* error) override;
  bool TakeAnonymousResultAsync(const char* name, LoaderJobCallback_t callback, void* context,
                                void* context2) override;
  bool IsLoadActive() override { return m_loading.load(); }
  bool IsLoadFlagged() override { return false; }
  bool IsIdle() override;
  bool IsGatheringRequests() override { return m_gathering.load(); }
  bool DefersCompletions() override { return m_deferCompletions.load(); }
  uint32_t GetSpewFlags() override;
  void PurgePreloaded() override;

  // Prints the job table ("loader_dump_table").
  void DumpTable();
  // Ends every job of a load in progress (the file system is terminating): issued reads are
  // cancelled, buffers freed, records dropped and the loader returns to idle.
  void AbandonLoad();
  // Adds one resource name to the per-type lists (what StartLoad does with its map name).
  void RouteName(const char* name);
  // The creation passes of every type over the listed names (part of gathering requests).
  void RunCreationPasses();
  // The listed names of a type in the order its creation pass uses (for diagnostics and tests).
  std::vector<std::string> ListedNames(int type);

  // The location rank of a full path in a batch's order (0 for map content, 8 for others).
  static int LocationRank(const char* fullPath);

  // A read's completion, run on the servicing thread.
  void PostedCompletion(FileJob_t* job, void* data, int32_t bytes, LoaderError_t error);
  void FreeBuffer(void* data);

 private:
  struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct NameList {
    std::vector<FsFileNameHandle_t> handles;
    bool needsSort = false;
  };

  IFileSystem* FileSystem() const;
  void Submit();
  // Runs the posted calls in the order they were posted.
  void RunMainThreadCalls();
  // A buffer whose job is done with it (freed by a thread that reads, see m_spentBuffers).
  void ReturnBuffer(void* data, int32_t bytes);
  void FreeSpentBuffers();
  static void OnReadDone(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status);
  void PostCompletion(FileJob_t* job, void* data, int32_t bytes, LoaderError_t error);
  std::string FullPath(const FileJob_t* job);
  void ResetForLoad();
  void FreeJob(FileJob_t* job);
  void ForgetAnonymous(FileJob_t* job);
  // Drops every job, posted call and anonymous result (freeing buffers when the file system is
  // there to free them with) and zeroes the counters.
  void ReleaseEverything(bool withFileSystem);
  // Removes and returns the anonymous job of this name, when it has finished; null (with the
  // not-found warning when there is none) otherwise.
  FileJob_t* ClaimAnonymous(const char* name);
  static std::string AnonymousKey(const char* name);

  // Map-load preloading (loaderresources.cpp).
  void SortList(int type);
  void PruneBaseMaterials();
  void RunCreationPass(int type);
  void GatherRequests();

  // State.
  std::atomic<bool> m_loading{false};
  std::atomic<bool> m_gathering{false};
  std::atomic<bool> m_requestsGathered{false};
  std::atomic<bool> m_deferCompletions{false};
  std::string m_mapName;
  LoaderEndCallback_t m_endCallback = nullptr;
  void* m_endContext = nullptr;
  void* m_endValue = nullptr;
  std::atomic<int> m_batch{0};

  CFileJobStack m_pending, m_deferred;

  CThreadMutex m_jobTableLock;
  std::vector<FileJob_t*> m_jobTable;  // every submitted job, in submission order

  CThreadMutex m_anonymousLock;
  std::multimap<std::string, FileJob_t*, NoCaseLess> m_anonymous;

  CThreadMutex m_mainThreadLock;
  CMainThreadCallStack m_mainThreadCalls;
  // Buffers the servicing thread is done with. The reading threads free them (each
  // completion takes the whole stack first): a buffer then goes back to the
  // allocator on a thread that allocates read buffers, instead of contending with
  // those allocations from the servicing thread. What is left when a load ends is
  // freed before its end callback.
  CSpentBufferStack m_spentBuffers;

  // Counters, grouped by the threads that change them (the reading threads change
  // the active count and raise the memory counters and peaks, the servicing thread
  // changes the job counts), one group a cache line, so that one side's updates do
  // not keep taking the other's line.
  alignas(64) std::atomic<int> m_active{0};  // reads issued (and batches being issued) minus completed
  alignas(64) std::atomic<int64_t> m_heldMemory{0}, m_heldPeak{0};
  alignas(64) std::atomic<int64_t> m_anonymousMemory{0}, m_anonymousPeak{0};
  alignas(64) std::atomic<int> m_queued{0};  // added minus completed
  std::atomic<int> m_highPriority{0}, m_normalPriority{0};

  std::unique_ptr<CFileNameHandleTable> m_names;
  IResourcePreload* m_preloaders[RESOURCEPRELOAD_COUNT] = {};
  NameList m_lists[RESOURCEPRELOAD_COUNT];
  float m_creationSeconds[RESOURCEPRELOAD_COUNT] = {};
  ILoaderProgress* m_progress;
};

CQueuedLoader& TheQueuedLoader();
