// Host library: jobs and thread pools.
//
// A job (CJob) is a reference-counted unit of work with a status, a priority,
// a recursive mutex held for the whole of a run or an abort, and a manual-reset
// completion event. It runs at most once: through Execute, on a pool worker or
// on any thread that wants it done now. Thread pools (IThreadPool) queue jobs by
// priority and run them on their workers.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "qstdlib/qstdlib.h"
#include "rung0/threadtools.h"
#include "rung1/refcount.h"

// Values are shared with the file system's request API and its callbacks.
enum class FsJobStatus : int32_t {
  Done = 0,
  Pending = 1,     // waiting in a pool's queue
  Running = 2,
  Aborted = 3,     // aborted before it ran
  NotStarted = 4,  // created, neither queued nor run
  Failed = -1,
  ReadNothing = -4,
  Invalid = -5,
};

enum class FsJobPriority : int32_t { Low = 0, Normal = 1, High = 2 };

// Unfinished statuses are Pending, Running and NotStarted; every other one is final.
constexpr bool IsJobFinished(FsJobStatus status) {
  return status != FsJobStatus::Pending && status != FsJobStatus::Running &&
         status != FsJobStatus::NotStarted;
}

// Bits of CJob::m_flags. They belong to the pool: the job's creator sets them,
// this pool records them and treats every job alike.
enum : uint8_t {
  JF_IO = 0x01,            // the job waits on file I/O
  JF_BOOST_THREAD = 0x02,  // the job wants a raised worker priority
  JF_SERIAL = 0x04,        // the job's effects depend on submission order (writes)
};

class CThreadPool;

// Main table, in slot order: 0 AddRef, 1 Release, 2 Describe, 3 SetDescription,
// 4 RunJob, 5 DoAbort, 6 CleanupJob. Derived jobs append their own slots.
class QSTDLIB_API CJob : public CRefCounted1<IRefCounted, CRefCountServiceBase<1, CRefMT>> {
 public:
  explicit CJob(FsJobPriority priority = FsJobPriority::Normal);

  // The description, or "Job" when it is empty.
  virtual const char* Describe();
  // Copies at most 31 characters; null empties the description.
  virtual void SetDescription(const char* text);

 protected:
  // The job's work; returns the final status.
  virtual FsJobStatus RunJob() = 0;
  // Called by Abort on a job that has not run; returns the status it ends in.
  virtual FsJobStatus DoAbort(bool discard);
  // Releases what the job holds for its work (after a run, or an abort with discard).
  virtual void CleanupJob();

 public:
  // Runs the job on the calling thread if it has not run (status Pending or
  // NotStarted); waits for a run in progress (status Running); otherwise
  // returns the final status at once. A job runs at most once.
  FsJobStatus Execute();
  // Ends a job that has not run with the result of DoAbort; waits for a run
  // in progress and returns its final status; a finished job keeps its status.
  FsJobStatus Abort(bool discard = true);

  FsJobStatus GetStatus() const { return static_cast<FsJobStatus>(m_status.load(std::memory_order_acquire)); }
  bool IsFinished() const { return IsJobFinished(GetStatus()); }
  // For work finished outside Execute (a read handler completing an accepted
  // request): a final status also signals the completion event.
  void SetStatus(FsJobStatus status);

  FsJobPriority GetPriority() const {
    return static_cast<FsJobPriority>(m_priority.load(std::memory_order_relaxed));
  }
  // A job queued in a pool is moved with IThreadPool::ChangePriority instead.
  void SetPriority(FsJobPriority priority) {
    m_priority.store(static_cast<int32_t>(priority), std::memory_order_relaxed);
  }

  // Waits on the completion event; true when the job finished within timeoutMs.
  bool WaitForFinish(unsigned timeoutMs = TT_INFINITE);

  CThreadMutex& GetMutex() { return m_mutex; }

 protected:
  ~CJob() override;

 private:
  friend class CThreadPool;

  // Fields after the reference count (which lives in the service base).
  std::atomic<int32_t> m_status;    // FsJobStatus
  std::atomic<int32_t> m_priority;  // FsJobPriority
  CThreadMutex m_mutex;             // held for a whole Execute or Abort

 public:
  uint8_t m_flags = 0;  // JF_ bits, owned by the pool

 private:
  // Pool bookkeeping, set as below at construction. This host library's pools
  // keep where a job is queued in their own memory (so that their lock is held
  // without touching jobs) and leave the queue and ticket fields as they are.
  uint8_t m_iQueue = 255;           // reserved for the pool
  int32_t m_iServicingThread = -1;  // worker running it, set by that worker; -1 none
  int32_t m_iQueueTicket = 0;       // reserved for the pool

  CThreadEvent m_CompleteEvent{true};
  char m_szDescription[32] = {};
};

// A job that runs a callable once.
template <class F>
class CFunctorJob final : public CJob {
 public:
  explicit CFunctorJob(F fn, FsJobPriority priority = FsJobPriority::Normal)
      : CJob(priority), m_fn(std::move(fn)) {}

 protected:
  FsJobStatus RunJob() override {
    m_fn();
    return FsJobStatus::Done;
  }

 private:
  F m_fn;
};

// Holds one reference for the caller.
template <class F>
CJob* CreateFunctorJob(F&& fn, FsJobPriority priority = FsJobPriority::Normal) {
  return new CFunctorJob<std::decay_t<F>>(std::forward<F>(fn), priority);
}

// The start record. Fields in order; the file system passes 1, 4, 2, -1, 0, an
// unset affinity table and TPF_IO_THREADS.
enum : uint8_t {
  TPF_IO_THREADS = 0x01,      // workers are named as I/O workers ("qpool-io-N")
  TPF_USE_AFFINITY = 0x02,    // worker i runs on CPU iAffinityTable[i] (negative: any)
  TPF_START_SUSPENDED = 0x04, // start suspended: the first Resume lets workers take jobs
};

struct ThreadPoolStartParams_t {
  int32_t nThreads = 1;         // workers to start; <= 0: one per processor less one
  int32_t nThreadsMax = 4;      // cap on the worker count; <= 0: no cap (at most 64)
  int32_t iThreadPriority = 0;  // workers' priority on the runtime's scale (-2 .. 2, clamped)
  int32_t nStackSize = -1;      // workers' stack bytes; <= 0: the system default
  int32_t nReserved = 0;        // unused; pass 0
  int32_t iAffinityTable[64];   // read only with TPF_USE_AFFINITY, for the first workers
  uint8_t fFlags = 0;           // TPF_ bits
};

using JobFilter_t = bool (*)(CJob* job);

// A pool of workers serving queued jobs: higher priority first, first in first
// out within a priority. The pool holds one reference on every queued job.
class IThreadPool {
 public:
  // Starts the workers; false when already started or no worker could be made.
  virtual bool Start(const ThreadPoolStartParams_t& params) = 0;
  // Ends the workers after the job each has in hand; queued jobs stay queued
  // (a later Start, ExecuteToPriority or Release deals with them). timeoutMs -1
  // waits without limit; true when every worker has ended. A pool cannot stop
  // from one of its own workers: that call returns false at once.
  virtual bool Stop(int timeoutMs = -1) = 0;
  // Stops without limit, aborts the queued jobs and destroys the pool (not from
  // one of its own workers: that call warns and keeps the pool).
  virtual void Release() = 0;

  // Started workers.
  virtual int NumThreads() const = 0;
  virtual int NumIdleThreads() const = 0;  // started workers not running a job
  virtual int NumPendingJobs() const = 0;  // queued, not yet taken

  // Takes a reference and queues a job whose status is NotStarted, setting it
  // Pending; false (nothing taken) for null or any other status. A pool that
  // is not started keeps the job queued until it starts.
  virtual bool AddJob(CJob* job) = 0;
  // Sets the job's priority; a job queued here moves to the back of the new
  // priority's queue.
  virtual void ChangePriority(CJob* job, FsJobPriority priority) = 0;
  // Runs on the calling thread, in queue order, every job queued at the call of
  // at least minPriority that the filter (null: all) accepts, and returns when
  // they are done; the workers no longer see them. Jobs queued meanwhile are
  // left to the workers, and jobs already in a worker's hands are not waited
  // for. Returns the count run.
  virtual int ExecuteToPriority(FsJobPriority minPriority, JobFilter_t filter = nullptr) = 0;
  // Takes every queued job out, ends it with CJob::Abort(true) and drops the
  // pool's reference. Returns the count.
  virtual int AbortAll() = 0;
  // Workers stop taking jobs; Suspend returns once no worker is running a job
  // (a job that suspends its own pool is not waited for). Suspends nest: each
  // needs its Resume. Both return the previous suspend count.
  virtual int SuspendExecution() = 0;
  virtual int ResumeExecution() = 0;

  // Lets the calling thread wait for ms milliseconds (0: gives up its time slice).
  virtual void Yield(unsigned ms) = 0;

  // Runs a callable once on a worker. False when the pool would not take it
  // (the callable is then destroyed without running).
  template <class F>
  bool QueueCall(F&& fn, FsJobPriority priority = FsJobPriority::Normal) {
    CJob* job = CreateFunctorJob(std::forward<F>(fn), priority);
    bool queued = AddJob(job);
    job->Release();
    return queued;
  }

 protected:
  ~IThreadPool() = default;
};

// A new, not yet started pool; end it with Release (or DestroyThreadPool).
QSTDLIB_API IThreadPool* CreateThreadPool();
QSTDLIB_API void DestroyThreadPool(IThreadPool* pool);

// Host-side setting: the worker count of pools started as I/O pools
// (TPF_IO_THREADS, such as the file system's own pool), applied at their Start
// in place of the start record's count and cap (at most 64). 0, the default,
// keeps what the record asks for. The environment variable QSTDLIB_IO_WORKERS
// gives the value when nothing was set.
QSTDLIB_API void ThreadPoolSetIoWorkerCount(int count);
QSTDLIB_API int ThreadPoolGetIoWorkerCount();

// The host's shared pool: exists from library load; its two workers start on
// its first job unless someone started it with other parameters first.
extern QSTDLIB_API IThreadPool* g_pThreadPool;
