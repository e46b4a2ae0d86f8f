#include "loader/queuedloader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/basefilesystem.h"
#include "filesystem/asyncrequest.h"
#include "filesystem/ifilesystem.h"
#include "qstdlib/jobthread.h"
#include "rung0/dbg.h"
#include "rung0/platform.h"
#include "rung1/functor.h"
#include "rung1/strtools.h"
#include "settings/convars.h"

IResourcePreload* BuiltInAnonymousPreloader();
ILoaderProgress* BuiltInProgressSink();

namespace {

void RaisePeak(std::atomic<int64_t>& value, std::atomic<int64_t>& peak, int64_t add) {
  const int64_t now = value.fetch_add(add) + add;
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

LoaderError_t ErrorOf(FsJobStatus status) {
  if (status == FsJobStatus::Done) return LOADERERROR_NONE;
  return status == FsJobStatus::Failed ? LOADERERROR_FILEOPEN : LOADERERROR_READING;
}

constexpr size_t kMaxFullPath = MAX_PATH * 2;  // what a name handle's text can come to

// Content packages whose files sort after the map's own, in this order (location ranks 2-7).
constexpr const char* kContentPackages[] = {
    "\\content\\maps.zip",   "\\content\\materials.zip", "\\content\\models.zip",
    "\\content\\sound.zip",  "\\content\\particles.zip", "\\content\\misc.zip",
};

// A job of a batch being sorted, with its sort keys at hand (the comparisons then
// touch no job record): its full path is text[path] in the batch's text.
struct BatchKey {
  FileJob_t* job;
  size_t path;
  FsFileNameHandle_t name;
  int32_t startOffset;
  int priority;
  int rank;
};

// The full paths of a batch, one after another (one buffer, not a string per job).
class CBatchText {
 public:
  // Room for one more path of at most `bytes` bytes (terminator included).
  char* Reserve(size_t bytes) {
    if (m_used + bytes > m_size) {
      const size_t size = std::max(m_size * 2, m_used + bytes + 4096);
      std::unique_ptr<char[]> grown(new char[size]);
      if (m_used) memcpy(grown.get(), m_text.get(), m_used);
      m_text = std::move(grown);
      m_size = size;
    }
    return m_text.get() + m_used;
  }
  // Keeps the terminated path just written at Reserve's answer; returns its offset.
  size_t Commit() {
    const size_t at = m_used;
    m_used += strlen(m_text.get() + at) + 1;
    return at;
  }
  const char* At(size_t offset) const { return m_text.get() + offset; }

 private:
  std::unique_ptr<char[]> m_text;
  size_t m_size = 0, m_used = 0;
};

}  // namespace

void (*g_pfnAbandonQueuedLoad)() = nullptr;

void CLoaderCompletion::Run() { TheQueuedLoader().PostedCompletion(job, data, bytes, error); }

void CLoaderCompletion::Discard() {
  if (data && data != job->targetBuffer) TheQueuedLoader().FreeBuffer(data);
}

CQueuedLoader::CQueuedLoader() : m_names(new CFileNameHandleTable), m_progress(BuiltInProgressSink()) {
  m_preloaders[RESOURCEPRELOAD_ANONYMOUS] = BuiltInAnonymousPreloader();
  g_pfnLoaderDumpTableHook = [] { TheQueuedLoader().DumpTable(); };
  g_pfnAbandonQueuedLoad = [] { TheQueuedLoader().AbandonLoad(); };
}

CQueuedLoader::~CQueuedLoader() {
  g_pfnLoaderDumpTableHook = nullptr;
  g_pfnAbandonQueuedLoad = nullptr;
  ReleaseEverything(g_pFullFileSystem != nullptr);
}

IFileSystem* CQueuedLoader::FileSystem() const { return g_pFullFileSystem; }

bool CQueuedLoader::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string CQueuedLoader::AnonymousKey(const char* name) {
  char key[MAX_PATH];
  Q_CopyString(key, name ? name : "", sizeof(key));
  Q_NormalizeSeparators(key, '\\');
  return key;
}

std::string CQueuedLoader::FullPath(const FileJob_t* job) {
  char path[MAX_PATH * 2];
  m_names->String(job->name, path, sizeof(path));
  return path;
}

IResourcePreload* CQueuedLoader::SetTypePreloader(int type, IResourcePreload* preloader) {
  if (type < 0 || type >= RESOURCEPRELOAD_COUNT) return nullptr;
  m_preloaders[type] = preloader;
  return preloader;
}

ILoaderProgress* CQueuedLoader::SetProgressSink(ILoaderProgress* sink) {
  m_progress = sink;
  return sink;
}

uint32_t CQueuedLoader::GetSpewFlags() {
  const int v = loader_spew_info.GetInt();
  if (v <= 0) return static_cast<uint32_t>(v);
  return 1u << ((v - 1) % 32);
}

bool CQueuedLoader::IsIdle() { return !m_loading.load() && m_queued.load() == 0 && m_active.load() == 0; }

int CQueuedLoader::LocationRank(const char* fullPath) {
  // Every pattern starts with a separator: one pass over the separators finds each
  // place a pattern can occur. A path in both map content and a content package is
  // map content; of the packages, the first listed wins.
  bool maps = false, graphs = false;
  int rank = 8;
  for (const char* at = strchr(fullPath, '\\'); at; at = strchr(at + 1, '\\')) {
    if (Q_CompareNoCaseN(at, "\\maps\\", 6) == 0) {
      maps = true;
    } else if (Q_CompareNoCaseN(at, "\\graphs\\", 8) == 0) {
      graphs = true;
    } else if (rank > 2 && Q_CompareNoCaseN(at, "\\content\\", 9) == 0) {
      for (int i = 0; i < rank - 2; ++i)
        if (Q_CompareNoCaseN(at, kContentPackages[i], static_cast<int>(strlen(kContentPackages[i]))) == 0) {
          rank = 2 + i;
          break;
        }
    }
  }
  if (maps) return graphs ? 1 : 0;
  return rank;
}

// --- queuing and submission --------------------------------------------------

bool CQueuedLoader::QueueFileJob(const LoaderJobRequest_t* request) {
  if (!request || !m_loading.load()) return false;
  const char* name = request->fileName ? request->fileName : "";
  if (m_requestsGathered.load() && !m_gathering.load()) DevWarning("QueuedLoader: Late Queued Job: %s\n", name);
  if (!request->callback && request->priority == LOADERPRIORITY_ANYTIME) {
    DevWarning("QueuedLoader: Ignoring Anonymous Job: %s\n", name);
    return false;
  }

  char fullPath[MAX_PATH];
  bool hasIo, mapLocal;
  if (Q_IsRootedPath(name)) {
    Q_CopyString(fullPath, name, sizeof(fullPath));
    hasIo = true;
    mapLocal = Q_FindNoCase(name, ".bsp") != nullptr;
  } else {
    int pathType = 0;
    const bool resolved = FileSystem()->ResolveFullPath(name, request->pathId, fullPath, sizeof(fullPath), 0,
                                                        &pathType) != nullptr;
    hasIo = resolved && Q_IsRootedPath(fullPath);
    mapLocal = (pathType & 2) != 0;
  }

  auto* job = new FileJob_t;
  job->name = m_names->AddFileName(fullPath);
  job->callback = request->callback;
  job->context = request->context;
  job->context2 = request->context2;
  job->targetBuffer = request->targetBuffer;
  job->bytes = request->bytes;
  job->startOffset = request->startOffset;
  job->priority = mapLocal ? LOADERPRIORITY_DURINGPRELOAD : request->priority;
  uint32_t flags = 0;
  if (hasIo) flags |= LOADERJOB_HAS_IO;
  if (!request->targetBuffer && !request->keepBuffer) flags |= LOADERJOB_FREE_AFTER_USE;
  job->flags.store(flags);

  if (job->anonymous()) {
    CAutoLock lock(m_anonymousLock);
    m_anonymous.emplace(AnonymousKey(name), job);
  }
  m_queued.fetch_add(1);
  if (m_gathering.load()) {
    m_deferred.Push(job);
    // Gathering may have ended since the check, after its batch took the deferred list:
    // then this job goes out now.
    if (!m_gathering.load()) Submit();
  } else {
    m_pending.Push(job);
    Submit();
  }
  return true;
}

void CQueuedLoader::Submit() {
  // Counted as active while it issues, so a load cannot end (nor its records go) before
  // every control of the batch is stored.
  m_active.fetch_add(1);
  if (!m_gathering.load())
    for (FileJob_t* late = m_deferred.TakeAll(); late;) {
      FileJob_t* next = late->next;
      m_pending.Push(late);
      late = next;
    }
  FileJob_t* list = m_pending.TakeAll();
  if (list) {
    const int batch = m_batch.fetch_add(1) + 1;
    std::vector<BatchKey> keys;
    CBatchText text;
    for (FileJob_t* job = list; job; job = job->next) {
      m_names->String(job->name, text.Reserve(kMaxFullPath), static_cast<int>(kMaxFullPath));
      const size_t path = text.Commit();
      keys.push_back({job, path, job->name, job->startOffset, job->priority, LocationRank(text.At(path))});
    }
    if (keys.size() > 1)
      std::stable_sort(keys.begin(), keys.end(), [&text](const BatchKey& a, const BatchKey& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.name == b.name && a.startOffset != b.startOffset) return a.startOffset < b.startOffset;
        if (a.rank != b.rank) return a.rank < b.rank;
        return strcasecmp(text.At(a.path), text.At(b.path)) < 0;
      });
    std::vector<FileAsyncRequest_t> requests;
    std::vector<FileJob_t*> issued;
    requests.reserve(keys.size());
    issued.reserve(keys.size());
    int high = 0, normal = 0;
    {
      CAutoLock lock(m_jobTableLock);
      m_jobTable.reserve(m_jobTable.size() + keys.size());
      for (const BatchKey& key : keys) m_jobTable.push_back(key.job);
    }
    for (const BatchKey& key : keys) {
      FileJob_t* job = key.job;
      job->tag = batch;
      job->submitTime = Plat_MSTime();
      if (job->priority == LOADERPRIORITY_DURINGPRELOAD) ++high;
      if (job->priority == LOADERPRIORITY_BEFOREPLAY) ++normal;
      if (!(job->flags.load() & LOADERJOB_HAS_IO)) continue;
      FileAsyncRequest_t request;
      request.fileName = text.At(key.path);
      request.data = job->targetBuffer;
      request.offset = job->startOffset;
      request.bytes = job->bytes;
      request.callback = &CQueuedLoader::OnReadDone;
      request.context = job;
      request.priority = job->priority == LOADERPRIORITY_DURINGPRELOAD ? 1 : 0;
      request.flags = job->targetBuffer ? 0u : static_cast<uint32_t>(AsyncFlag_KeepAllocatedBuffer);
      requests.push_back(request);
      issued.push_back(job);
    }
    // Counted before any job of the batch can complete.
    m_highPriority.fetch_add(high);
    m_normalPriority.fetch_add(normal);
    // Jobs without I/O complete at once, ahead of every read of the batch.
    for (const BatchKey& key : keys)
      if (!(key.job->flags.load() & LOADERJOB_HAS_IO))
        PostCompletion(key.job, key.job->targetBuffer, 0, LOADERERROR_FILEOPEN);
    // The whole batch in one call, in its order.
    if (!requests.empty()) {
      std::vector<FsAsyncControl_t> controls(requests.size(), nullptr);
      m_active.fetch_add(static_cast<int>(requests.size()));
      FileSystem()->AsyncQueueReads(requests.data(), static_cast<int>(requests.size()), controls.data());
      for (size_t i = 0; i < issued.size(); ++i) issued[i]->control.store(controls[i]);
    }
  }
  m_active.fetch_sub(1);
}

void CQueuedLoader::OnReadDone(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status) {
  CQueuedLoader& loader = TheQueuedLoader();
  loader.FreeSpentBuffers();
  auto* job = static_cast<FileJob_t*>(request->context);
  const LoaderError_t error = ErrorOf(status);
  if (job->anonymous())
    RaisePeak(loader.m_anonymousMemory, loader.m_anonymousPeak, bytesRead);
  else
    RaisePeak(loader.m_heldMemory, loader.m_heldPeak, bytesRead);
  loader.PostCompletion(job, request->data, bytesRead, error);
  loader.Submit();
  loader.m_active.fetch_sub(1);
}

void CQueuedLoader::PostCompletion(FileJob_t* job, void* data, int32_t bytes, LoaderError_t error) {
  CLoaderCompletion& completion = job->completion;
  completion.job = job;
  completion.data = data;
  completion.bytes = bytes;
  completion.error = error;
  job->completionCall.functor = &completion;
  m_mainThreadCalls.Push(&job->completionCall);
}

void CQueuedLoader::PostedCompletion(FileJob_t* job, void* data, int32_t bytes, LoaderError_t error) {
  const uint32_t spew = GetSpewFlags();
  const bool loading = m_loading.load();
  const bool hasIo = (job->flags.load() & LOADERJOB_HAS_IO) != 0;
  if (spew & LOADER_SPEW_COMPLETIONS || (spew & LOADER_SPEW_LATECOMPLETIONS && !loading))
    Msg("QueuedLoader: Computation:%8.8x, Size:%7d %s%s\n", static_cast<unsigned>(ThreadGetCurrentId()), bytes,
        loading ? "" : "(Late) ", FullPath(job).c_str());
  if (error != LOADERERROR_NONE && hasIo) Warning("QueuedLoader:: I/O Error on %s\n", FullPath(job).c_str());
  job->sizeRead = bytes;
  job->error = error;
  if (!job->anonymous()) {
    job->callback(job->context, job->context2, data, bytes, error);
    if (job->flags.load() & LOADERJOB_FREE_AFTER_USE && data) ReturnBuffer(data, bytes);
    m_heldMemory.fetch_sub(bytes);
  } else if (!job->targetBuffer) {
    job->targetBuffer = data;
    if (data) job->flags.fetch_or(LOADERJOB_OWNS_BUFFER);
  }
  job->finishTime = Plat_MSTime();
  job->completingThread = ThreadGetCurrentId();
  job->flags.fetch_or(LOADERJOB_FINISHED);
  if (job->priority == LOADERPRIORITY_DURINGPRELOAD) m_highPriority.fetch_sub(1);
  if (job->priority == LOADERPRIORITY_BEFOREPLAY) m_normalPriority.fetch_sub(1);
  // The record stays (for the dump) until the next load; its read's control is of no
  // more use, and releasing it here keeps that work out of the next load's start.
  if (FsAsyncControl_t control = job->control.exchange(nullptr)) FileSystem()->AsyncReleaseControl(control);
  if (m_queued.fetch_sub(1) == 1 && GetSpewFlags() & LOADER_SPEW_TIMING)
    Msg("QueuedLoader: Finished I/O of all queued jobs!\n");
}

void CQueuedLoader::FreeBuffer(void* data) {
  if (data && FileSystem()) FileSystem()->FreeAlignedReadBuffer(data);
}

void CQueuedLoader::ReturnBuffer(void* data, int32_t bytes) {
  // A buffer holds at least the bytes read into it; one too small for the link goes at once.
  if (bytes >= CSpentBufferStack::kMinBytes)
    m_spentBuffers.Push(data);
  else
    FreeBuffer(data);
}

void CQueuedLoader::FreeSpentBuffers() {
  for (void* buffer = m_spentBuffers.TakeAll(); buffer;) {
    void* next = CSpentBufferStack::Next(buffer);
    FreeBuffer(buffer);
    buffer = next;
  }
}

// --- the main thread -----------------------------------------------------------

void CQueuedLoader::PostMainThreadCall(CFunctor* functor) {
  if (!functor) return;
  m_mainThreadCalls.Push(new LoaderMainThreadCall{functor, true});
}

void CQueuedLoader::RunMainThreadCalls() {
  // The stack holds the most recent call first: reversed, it is in posting order.
  LoaderMainThreadCall* calls = nullptr;
  for (LoaderMainThreadCall* call = m_mainThreadCalls.TakeAll(); call;) {
    LoaderMainThreadCall* next = call->next;
    call->next = calls;
    calls = call;
    call = next;
  }
  while (calls) {
    LoaderMainThreadCall* call = calls;
    calls = call->next;
    call->functor->Run();
    call->functor->Release();
    if (call->fromCaller) delete call;
  }
}

bool CQueuedLoader::ServiceLoad() {
  if (!m_deferCompletions.load()) return true;
  RunMainThreadCalls();
  LoaderEndCallback_t endCallback = nullptr;
  std::string mapName;
  void *context = nullptr, *value = nullptr;
  {
    CAutoLock lock(m_mainThreadLock);
    // A read's job counts as queued until its completion has run here, so an empty
    // list with no job queued or active cannot miss a completion still to come.
    if (!m_mainThreadCalls.Empty() || m_queued.load() != 0 || m_active.load() != 0) return false;
    endCallback = m_endCallback;
    context = m_endContext;
    value = m_endValue;
    mapName.swap(m_mapName);
    m_endCallback = nullptr;
    m_loading.store(false);
    m_deferCompletions.store(false);
  }
  FreeSpentBuffers();
  if (endCallback) endCallback(mapName.c_str(), context, value);
  return true;
}

// --- loads -----------------------------------------------------------------------

void CQueuedLoader::FreeJob(FileJob_t* job) {
  if (FsAsyncControl_t control = job->control.exchange(nullptr)) FileSystem()->AsyncReleaseControl(control);
  delete job;
}

void CQueuedLoader::ResetForLoad() {
  FreeSpentBuffers();
  for (int type = 0; type < RESOURCEPRELOAD_COUNT; ++type) m_lists[type] = NameList{};
  for (FileJob_t* job = m_deferred.TakeAll(); job;) {
    FileJob_t* next = job->next;
    m_queued.fetch_sub(1);
    ForgetAnonymous(job);
    delete job;
    job = next;
  }
  // Finished jobs leave the table. An anonymous job nobody claimed yet stays (its name can
  // still be claimed, and the dump shows it unclaimed).
  bool keptAny = false;
  {
    CAutoLock lock(m_jobTableLock);
    std::vector<FileJob_t*> kept;
    for (FileJob_t* job : m_jobTable) {
      const uint32_t flags = job->flags.load();
      const bool unclaimed = job->anonymous() && !(flags & LOADERJOB_CLAIMED);
      if (flags & LOADERJOB_FINISHED && !unclaimed)
        FreeJob(job);
      else
        kept.push_back(job);
    }
    m_jobTable.swap(kept);
    keptAny = !m_jobTable.empty();
  }
  // Job records name their files by handle: the table starts afresh only when none is left.
  if (!keptAny) m_names.reset(new CFileNameHandleTable);
}

void CQueuedLoader::ForgetAnonymous(FileJob_t* job) {
  if (!job->anonymous()) return;
  CAutoLock lock(m_anonymousLock);
  for (auto it = m_anonymous.begin(); it != m_anonymous.end(); ++it)
    if (it->second == job) {
      m_anonymous.erase(it);
      return;
    }
}

void CQueuedLoader::StartLoad(const char* mapName, LoaderEndCallback_t endCallback, void* context, void* value) {
  m_loading.store(true);
  m_deferCompletions.store(true);
  m_mapName = mapName ? mapName : "";
  m_endCallback = endCallback;
  m_endContext = context;
  m_endValue = value;

  ResetForLoad();
  RouteName(m_mapName.c_str());
  GatherRequests();

  // The gathered jobs go out as one sorted batch once earlier reads have drained.
  m_gathering.store(false);
  FileJob_t* gathered = m_deferred.TakeAll();
  while (m_active.load() > 0) g_pThreadPool->Yield(20);
  for (FileJob_t* job = gathered; job;) {
    FileJob_t* next = job->next;
    m_pending.Push(job);
    job = next;
  }
  Submit();
  if (GetSpewFlags()) Msg("QueuedLoader: High Priority Jobs: %d\n", m_highPriority.load());
}

// --- anonymous results -----------------------------------------------------------

FileJob_t* CQueuedLoader::ClaimAnonymous(const char* name) {
  const std::string key = AnonymousKey(name);
  CAutoLock lock(m_anonymousLock);
  auto it = m_anonymous.find(key);
  if (it == m_anonymous.end()) {
    DevWarning("QueuedLoader: Anonymous Job '%s' not found\n", name ? name : "");
    return nullptr;
  }
  FileJob_t* job = it->second;
  if (!(job->flags.load() & LOADERJOB_FINISHED)) return nullptr;
  m_anonymous.erase(it);
  return job;
}

bool CQueuedLoader::TakeAnonymousResult(const char* name, void** data, int32_t* bytes, LoaderError_t* error) {
  FileJob_t* job = ClaimAnonymous(name);
  if (!job) return false;
  if (data)
    *data = job->targetBuffer;
  else if (job->flags.load() & LOADERJOB_OWNS_BUFFER)
    FreeBuffer(job->targetBuffer);  // nobody takes it
  if (bytes) *bytes = job->error != LOADERERROR_NONE ? 0 : job->sizeRead;
  if (error) *error = job->error;
  job->targetBuffer = nullptr;
  m_anonymousMemory.fetch_sub(job->sizeRead);
  job->flags.fetch_or(LOADERJOB_CLAIMED);
  return true;
}

bool CQueuedLoader::TakeAnonymousResultAsync(const char* name, LoaderJobCallback_t callback, void* context,
                                             void* context2) {
  FileJob_t* job = ClaimAnonymous(name);
  if (!job) return false;
  auto claim = [this, job, callback, context, context2] {
    void* buffer = job->targetBuffer;
    const int32_t size = job->error != LOADERERROR_NONE ? 0 : job->sizeRead;
    const int32_t held = job->sizeRead;
    if (callback) callback(context, context2, buffer, size, job->error);
    if (job->flags.load() & LOADERJOB_FREE_AFTER_USE && job->flags.load() & LOADERJOB_OWNS_BUFFER) FreeBuffer(buffer);
    job->targetBuffer = nullptr;
    m_anonymousMemory.fetch_sub(held);
    job->flags.fetch_or(LOADERJOB_CLAIMED);  // the record may go from here on
  };
  if (!g_pThreadPool->QueueCall(claim)) claim();
  return true;
}

// --- ending ------------------------------------------------------------------------

void CQueuedLoader::ReleaseEverything(bool withFileSystem) {
  for (CFileJobStack* stack : {&m_deferred, &m_pending})
    for (FileJob_t* job = stack->TakeAll(); job;) {
      FileJob_t* next = job->next;
      delete job;
      job = next;
    }
  for (LoaderMainThreadCall* call = m_mainThreadCalls.TakeAll(); call;) {
    LoaderMainThreadCall* next = call->next;
    if (auto* completion = dynamic_cast<CLoaderCompletion*>(call->functor); completion && withFileSystem)
      completion->Discard();
    call->functor->Release();
    if (call->fromCaller) delete call;
    call = next;
  }
  if (withFileSystem) FreeSpentBuffers();
  {
    CAutoLock lock(m_anonymousLock);
    m_anonymous.clear();
  }
  CAutoLock lock(m_jobTableLock);
  for (FileJob_t* job : m_jobTable) {
    if (withFileSystem) {
      const uint32_t flags = job->flags.load();
      if (job->anonymous() && !(flags & LOADERJOB_CLAIMED) && flags & LOADERJOB_OWNS_BUFFER)
        FreeBuffer(job->targetBuffer);
      FreeJob(job);
    } else {
      delete job;
    }
  }
  m_jobTable.clear();
  m_queued.store(0);
  m_highPriority.store(0);
  m_normalPriority.store(0);
  m_heldMemory.store(0);
  m_anonymousMemory.store(0);
}

void CQueuedLoader::AbandonLoad() {
  {
    CAutoLock lock(m_jobTableLock);
    if (IsIdle() && m_jobTable.empty()) return;
  }
  m_gathering.store(false);
  // Let every issued read finish (its completion is only posted), then end the jobs without
  // their callbacks, freeing what they own.
  std::vector<FsAsyncControl_t> issued;
  {
    CAutoLock lock(m_jobTableLock);
    for (FileJob_t* job : m_jobTable)
      if (FsAsyncControl_t control = job->control.load()) issued.push_back(control);
  }
  for (FsAsyncControl_t control : issued) FileSystem()->AsyncComplete(control, true);
  while (m_active.load() > 0) g_pThreadPool->Yield(1);
  ReleaseEverything(true);
  m_names.reset(new CFileNameHandleTable);
  for (int type = 0; type < RESOURCEPRELOAD_COUNT; ++type) m_lists[type] = NameList{};
  m_endCallback = nullptr;
  m_mapName.clear();
  m_loading.store(false);
  m_deferCompletions.store(false);
  m_requestsGathered.store(false);
}
