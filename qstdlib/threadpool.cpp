// Thread pools: priority queues of jobs served by worker threads.
//
// Locks: m_startStop (Start, Stop) is taken before m_lock (queues, counters,
// workers' state); no job code runs under either. A queued job is in exactly
// one place: the inbox, or one of the priority queues; the pool holds one
// reference on it until a worker, ExecuteToPriority or AbortAll takes it out.
// Workers take from the fronts; only a change of priority searches the lists.
// The pool keeps its bookkeeping in its own memory, so the lock is held
// without touching the jobs' (which sit in other threads' caches); of the
// pool-owned job fields only the servicing thread is kept.
//
// AddJob does not take m_lock: it appends the job to the inbox, a bounded ring
// that whoever holds m_lock empties into the priority queues, in the order the
// jobs were added, before looking at them (every operation that reads or
// changes the queues does so). A thread adding jobs quickly therefore never
// waits for the workers' lock; only a full inbox sends it there, to empty it.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "qstdlib/jobthread.h"
#include "rung0/dbg.h"

namespace {

constexpr int kNumQueues = 3;  // one per FsJobPriority
constexpr int kMaxWorkers = 64;
constexpr int kLockSpins = 2000;
constexpr auto kIdleSpin = std::chrono::microseconds(50);

inline void CpuRelax() { __builtin_ia32_pause(); }

// Many threads add, one (the holder of the pool's lock) takes. A cell's
// sequence number says whose turn it is: pos when free for the adder that
// claims position pos, pos + 1 once that adder has stored its job, pos + size
// when taken again (the classic bounded queue of per-cell sequence numbers).
class CJobInbox {
 public:
  static constexpr uint32_t kCells = 1024;

  CJobInbox() {
    for (uint32_t i = 0; i < kCells; ++i) m_cells[i].seq.store(i, std::memory_order_relaxed);
  }

  // False when the inbox is full. queue: the job's priority queue, read by the adder.
  bool Push(CJob* job, uint8_t queue) {
    uint32_t pos = m_tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = m_cells[pos % kCells];
      const uint32_t seq = cell.seq.load(std::memory_order_acquire);
      const int32_t diff = static_cast<int32_t>(seq - pos);
      if (diff == 0) {
        if (m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.job = job;
          cell.queue = queue;
          cell.seq.store(pos + 1, std::memory_order_seq_cst);  // see m_nSleeping
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = m_tail.load(std::memory_order_relaxed);
      }
    }
  }

  // The oldest job whose adder has finished storing it, or null. One taker at a time.
  CJob* Pop(int* queue) {
    const uint32_t pos = m_head.load(std::memory_order_relaxed);
    Cell& cell = m_cells[pos % kCells];
    if (cell.seq.load(std::memory_order_acquire) != pos + 1) return nullptr;
    CJob* job = cell.job;
    *queue = cell.queue;
    cell.seq.store(pos + kCells, std::memory_order_release);
    m_head.store(pos + 1, std::memory_order_relaxed);
    return job;
  }

  // A hint for threads polling without the lock: some adder claimed a cell not taken yet.
  bool MaybeNonEmpty() const {
    return m_tail.load(std::memory_order_relaxed) != m_head.load(std::memory_order_relaxed);
  }
  // Exact for the taker: the oldest cell's job is stored.
  bool HasReady() const {
    const uint32_t pos = m_head.load(std::memory_order_relaxed);
    return m_cells[pos % kCells].seq.load(std::memory_order_seq_cst) == pos + 1;
  }

 private:
  struct alignas(16) Cell {
    std::atomic<uint32_t> seq;
    uint8_t queue = 0;
    CJob* job = nullptr;
  };
  alignas(64) std::atomic<uint32_t> m_tail{0};  // adders
  alignas(64) std::atomic<uint32_t> m_head{0};  // the taker
  alignas(64) Cell m_cells[kCells];
};

// Jobs wait in the queue long enough to leave the caches of the thread that
// made them; the next one's first lines are fetched while this one runs.
// (A prefetch never faults, so reading past a small job is harmless.)
constexpr int kPrefetchBytes = 512;
inline void PrefetchJob(const CJob* job) {
  const char* p = reinterpret_cast<const char*>(job);
  for (int i = 0; i < kPrefetchBytes; i += 64) __builtin_prefetch(p + i);
}

int QueueIndex(FsJobPriority priority) {
  return std::clamp(static_cast<int>(priority), 0, kNumQueues - 1);
}

}  // namespace

class CThreadPool final : public IThreadPool {
 public:
  explicit CThreadPool(bool startOnFirstJob) : m_bStartOnFirstJob(startOnFirstJob) {}

  bool Start(const ThreadPoolStartParams_t& params) override;
  bool Stop(int timeoutMs) override;
  void Release() override;

  int NumThreads() const override {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_workers.size());
  }
  int NumIdleThreads() const override {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_workers.size()) - m_nBusyWorkers;
  }
  int NumPendingJobs() const override {
    std::lock_guard<std::mutex> lock(m_lock);
    const_cast<CThreadPool*>(this)->DrainInboxLocked();
    return m_nQueued;
  }

  bool AddJob(CJob* job) override;
  void ChangePriority(CJob* job, FsJobPriority priority) override;
  int ExecuteToPriority(FsJobPriority minPriority, JobFilter_t filter) override;
  int AbortAll() override;
  int SuspendExecution() override;
  int ResumeExecution() override;
  void Yield(unsigned ms) override { ThreadSleep(ms); }

 private:
  struct Worker {
    CThreadPool* pool;
    int index;
    int priority;
    int cpu;  // -1: any
    bool ioThread;
    ThreadHandle_t handle = nullptr;
    CJob* current = nullptr;  // under m_lock
  };

  ~CThreadPool() = default;

  static unsigned WorkerMain(void* param);
  void ServeJobs(Worker* self);
  bool HasWorkLocked();
  // True when it moved any job.
  bool DrainInboxLocked();
  void WaitForWorkLocked(std::unique_lock<std::mutex>& lock);
  bool IsOwnBusyWorker() const;

  void EnqueueLocked(CJob* job, int q);
  // Wakes a sleeping worker, if any, after a job went into the inbox.
  void WakeForInbox();
  // Takes the job at it out of queue q; returns the next position.
  using Queue = std::deque<CJob*>;
  Queue::iterator UnlinkLocked(int q, Queue::iterator it);
  CJob* TakeNextLocked(int minQueue, JobFilter_t filter);

  const bool m_bStartOnFirstJob;
  std::once_flag m_firstJobStart;

  std::mutex m_startStop;
  mutable std::mutex m_lock;
  std::condition_variable m_workAvailable;  // workers: a job, a resume or stopping
  std::condition_variable m_workerIdle;     // suspenders: a worker finished its job

  Queue m_queues[kNumQueues];
  int m_nQueued = 0;
  std::atomic<int> m_aQueued{0};    // m_nQueued, for idle workers polling without the lock
  std::atomic<int> m_aSuspends{0};  // m_nSuspends, the same
  // Workers waiting on m_workAvailable (changed under m_lock). An adder stores
  // its job in the inbox and then reads this, a worker counts itself in and
  // then looks at the inbox again, all sequentially consistent: one of them
  // sees the other.
  std::atomic<int> m_nSleeping{0};
  int m_nSuspenders = 0;          // threads waiting on m_workerIdle

  CJobInbox m_inbox;

  std::vector<Worker*> m_workers;
  int m_nBusyWorkers = 0;
  int m_nSuspends = 0;
  bool m_bStarted = false;
  bool m_bStopping = false;
};

namespace {
thread_local const void* t_pCurrentWorker = nullptr;  // this thread's Worker, if a pool's
}

bool CThreadPool::IsOwnBusyWorker() const {
  auto* w = static_cast<const Worker*>(t_pCurrentWorker);
  return w && w->pool == this && w->current;
}

bool CThreadPool::Start(const ThreadPoolStartParams_t& params) {
  std::lock_guard<std::mutex> startStop(m_startStop);
  if (m_bStarted) return false;

  int count = params.nThreads;
  if (count <= 0) count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  int cap = params.nThreadsMax > 0 ? std::min(params.nThreadsMax, kMaxWorkers) : kMaxWorkers;
  count = std::min(count, cap);
  if (params.fFlags & TPF_IO_THREADS) {
    if (int chosen = ThreadPoolGetIoWorkerCount(); chosen > 0) count = std::min(chosen, kMaxWorkers);
  }
  bool suspended = (params.fFlags & TPF_START_SUSPENDED) != 0;

  std::vector<Worker*> workers;
  {
    // Workers wait for the start to finish before they take anything.
    std::lock_guard<std::mutex> lock(m_lock);
    m_bStopping = false;
    if (suspended) m_aSuspends.store(++m_nSuspends, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      auto* w = new Worker{this, i, std::clamp(static_cast<int>(params.iThreadPriority), -2, 2), -1,
                           (params.fFlags & TPF_IO_THREADS) != 0};
      if ((params.fFlags & TPF_USE_AFFINITY) && params.iAffinityTable[i] >= 0) w->cpu = params.iAffinityTable[i];
      unsigned stack = params.nStackSize > 0 ? static_cast<unsigned>(params.nStackSize) : 0;
      w->handle = CreateSimpleThread(&CThreadPool::WorkerMain, w, stack);
      if (!w->handle) {
        delete w;
        break;
      }
      m_workers.push_back(w);
    }
    if (m_workers.empty()) {
      if (suspended) m_aSuspends.store(--m_nSuspends, std::memory_order_relaxed);
      return false;
    }
    m_bStarted = true;
  }
  m_workAvailable.notify_all();
  return true;
}

bool CThreadPool::Stop(int timeoutMs) {
  if (t_pCurrentWorker && static_cast<const Worker*>(t_pCurrentWorker)->pool == this) return false;
  std::lock_guard<std::mutex> startStop(m_startStop);
  std::vector<ThreadHandle_t> handles;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bStarted) return true;
    m_bStopping = true;
    for (Worker* w : m_workers) handles.push_back(w->handle);
  }
  m_workAvailable.notify_all();

  unsigned timeout = timeoutMs < 0 ? TT_INFINITE : static_cast<unsigned>(timeoutMs);
  if (ThreadWaitForObjects(static_cast<int>(handles.size()), handles.data(), true, timeout) != 0)
    return false;  // still stopping; a later Stop waits for the rest

  std::vector<Worker*> ended;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ended.swap(m_workers);
    m_bStarted = false;
    m_bStopping = false;
  }
  for (Worker* w : ended) {
    ThreadJoin(w->handle);
    ReleaseThreadHandle(w->handle);
    delete w;
  }
  return true;
}

void CThreadPool::Release() {
  if (t_pCurrentWorker && static_cast<const Worker*>(t_pCurrentWorker)->pool == this) {
    Warning("CThreadPool::Release: called from the pool's own worker; the pool is kept\n");
    return;
  }
  Stop(-1);
  AbortAll();
  delete this;
}

unsigned CThreadPool::WorkerMain(void* param) {
  auto* self = static_cast<Worker*>(param);
  t_pCurrentWorker = self;
  char name[16];
  snprintf(name, sizeof(name), self->ioThread ? "qpool-io-%d" : "qpool-%d", self->index);
  pthread_setname_np(pthread_self(), name);
  if (self->cpu >= 0 && self->cpu < CPU_SETSIZE) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(self->cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);  // a missing CPU leaves it unpinned
  }
  ThreadSetPriority(nullptr, self->priority);
  self->pool->ServeJobs(self);
  t_pCurrentWorker = nullptr;
  return 0;
}

// The lock word of a (glibc) mutex, read without taking its cache line away from the holder.
static bool LooksLocked(std::mutex& mutex) {
  return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_RELAXED) != 0;
}

// Short critical sections: spinning first keeps a contended pool lock from
// putting its threads to sleep (and their unlockers into a wake-up call) on
// every job. The spin only reads the lock word and tries when it looks free,
// so waiters do not slow the holder down.
static void LockSpinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (!LooksLocked(*lock.mutex()) && lock.try_lock()) return;
    CpuRelax();
  }
  lock.lock();
}

bool CThreadPool::DrainInboxLocked() {
  int q;
  bool any = false;
  while (CJob* job = m_inbox.Pop(&q)) {
    EnqueueLocked(job, q);
    any = true;
  }
  return any;
}

bool CThreadPool::HasWorkLocked() {
  if (m_bStopping) return true;
  DrainInboxLocked();
  return m_nSuspends == 0 && m_nQueued > 0;
}

// An idle worker polls for new work for a short while before it sleeps, so a
// steady stream of jobs costs no wake-up per job. Called and returns with the lock held.
void CThreadPool::WaitForWorkLocked(std::unique_lock<std::mutex>& lock) {
  while (!HasWorkLocked()) {
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    bool locked = false;
    for (int i = 1;; ++i) {
      // One attempt per sighting of work: idle workers that lose the race go
      // back to watching the count instead of queueing on the lock, where they
      // would slow down the thread that adds the jobs.
      if (m_aSuspends.load(std::memory_order_relaxed) == 0 &&
          (m_aQueued.load(std::memory_order_relaxed) > 0 || m_inbox.MaybeNonEmpty()) && lock.try_lock()) {
        locked = true;
        break;
      }
      CpuRelax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    if (!locked) LockSpinning(lock);
    if (HasWorkLocked()) return;
    m_nSleeping.fetch_add(1, std::memory_order_seq_cst);
    if (!m_inbox.HasReady()) m_workAvailable.wait(lock);
    m_nSleeping.fetch_sub(1, std::memory_order_relaxed);
  }
}

void CThreadPool::ServeJobs(Worker* self) {
  std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
  LockSpinning(lock);
  for (;;) {
    WaitForWorkLocked(lock);
    if (m_bStopping) return;
    CJob* job = TakeNextLocked(0, nullptr);
    self->current = job;
    ++m_nBusyWorkers;
    lock.unlock();
    job->m_iServicingThread = self->index;  // out of every queue: only this worker touches it

    job->Execute();  // a job run elsewhere meanwhile just returns its final status
    job->m_iServicingThread = -1;
    job->Release();                // the queue's reference

    // One lock round trip per job: the end of this one is booked together with
    // the take of the next.
    LockSpinning(lock);
    self->current = nullptr;
    --m_nBusyWorkers;
    if (m_nSuspenders > 0) m_workerIdle.notify_all();
  }
}

void CThreadPool::EnqueueLocked(CJob* job, int q) {
  m_queues[q].push_back(job);
  ++m_nQueued;
  m_aQueued.store(m_nQueued, std::memory_order_relaxed);
}

CThreadPool::Queue::iterator CThreadPool::UnlinkLocked(int q, Queue::iterator it) {
  --m_nQueued;
  m_aQueued.store(m_nQueued, std::memory_order_relaxed);
  return m_queues[q].erase(it);
}

// The first queued job, highest priority first, of priority minQueue or more
// that the filter accepts; unlinked, with the queue's reference passing to the
// caller.
CJob* CThreadPool::TakeNextLocked(int minQueue, JobFilter_t filter) {
  for (int q = kNumQueues - 1; q >= minQueue; --q) {
    for (auto it = m_queues[q].begin(); it != m_queues[q].end(); ++it) {
      if (filter && !filter(*it)) continue;
      CJob* job = *it;
      auto next = UnlinkLocked(q, it);
      if (next != m_queues[q].end()) PrefetchJob(*next);
      return job;
    }
  }
  return nullptr;
}

// A worker going to sleep holds m_lock from its last look at the inbox until
// the wait releases it, so taking the lock before notifying cannot fall between
// the two. A suspended pool is woken by its resume, which comes after.
void CThreadPool::WakeForInbox() {
  if (m_nSleeping.load(std::memory_order_seq_cst) == 0) return;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    wake = m_nSuspends == 0 || m_bStopping;
  }
  if (wake) m_workAvailable.notify_one();
}

bool CThreadPool::AddJob(CJob* job) {
  if (!job) return false;
  int32_t expected = static_cast<int32_t>(FsJobStatus::NotStarted);
  if (!job->m_status.compare_exchange_strong(expected, static_cast<int32_t>(FsJobStatus::Pending)))
    return false;
  job->AddRef();
  const int q = QueueIndex(job->GetPriority());
  // Full: empty what is ready into the queues and add again. The job never goes
  // to a queue directly: an older job of this adder may still sit in the ring
  // behind a cell another adder has claimed but not yet filled, and the job must
  // not overtake it.
  while (!m_inbox.Push(job, static_cast<uint8_t>(q))) {
    bool drained;
    {
      std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
      LockSpinning(lock);
      drained = DrainInboxLocked();
    }
    if (!drained) std::this_thread::yield();  // the claimed cell is being filled
  }
  WakeForInbox();
  if (m_bStartOnFirstJob) {
    std::call_once(m_firstJobStart, [this] {
      ThreadPoolStartParams_t params;
      params.nThreads = 2;
      params.nThreadsMax = 2;
      params.fFlags = 0;
      Start(params);  // false when someone started the pool already
    });
  }
  return true;
}

void CThreadPool::ChangePriority(CJob* job, FsJobPriority priority) {
  if (!job) return;
  std::lock_guard<std::mutex> lock(m_lock);
  DrainInboxLocked();
  // Its old priority's queue first; a job not found is not queued here.
  const int to = QueueIndex(priority);
  const int old = QueueIndex(job->GetPriority());
  job->SetPriority(priority);
  for (int i = 0; i < kNumQueues; ++i) {
    Queue& from = m_queues[(old + i) % kNumQueues];
    auto it = std::find(from.begin(), from.end(), job);
    if (it == from.end()) continue;
    from.erase(it);
    m_queues[to].push_back(job);
    return;
  }
}

// Takes every matching job out in one pass under the pool's lock (the filter
// runs there: it must be quick and must not call the pool), then runs them in
// that order. Work queued meanwhile is left to the workers, so a caller draining
// the queue ends even while other threads keep adding to it.
int CThreadPool::ExecuteToPriority(FsJobPriority minPriority, JobFilter_t filter) {
  const int minQueue = QueueIndex(minPriority);
  std::vector<CJob*> taken;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    DrainInboxLocked();
    for (int q = kNumQueues - 1; q >= minQueue; --q) {
      Queue kept;
      for (CJob* job : m_queues[q]) {
        if (filter && !filter(job)) {
          kept.push_back(job);
          continue;
        }
        taken.push_back(job);
      }
      m_queues[q].swap(kept);
    }
    m_nQueued -= static_cast<int>(taken.size());
    m_aQueued.store(m_nQueued, std::memory_order_relaxed);
  }
  for (CJob* job : taken) {
    job->Execute();
    job->Release();
  }
  return static_cast<int>(taken.size());
}

int CThreadPool::AbortAll() {
  std::vector<CJob*> jobs;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    DrainInboxLocked();
    while (CJob* job = TakeNextLocked(0, nullptr)) jobs.push_back(job);
  }
  for (CJob* job : jobs) {
    job->Abort(true);
    job->Release();
  }
  return static_cast<int>(jobs.size());
}

int CThreadPool::SuspendExecution() {
  std::unique_lock<std::mutex> lock(m_lock);
  int previous = m_nSuspends++;
  m_aSuspends.store(m_nSuspends, std::memory_order_relaxed);
  int self = IsOwnBusyWorker() ? 1 : 0;  // a job suspending its own pool does not wait for itself
  ++m_nSuspenders;
  m_workerIdle.wait(lock, [this, self] { return m_nBusyWorkers <= self; });
  --m_nSuspenders;
  return previous;
}

int CThreadPool::ResumeExecution() {
  int previous;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    previous = m_nSuspends;
    if (m_nSuspends > 0) --m_nSuspends;
    m_aSuspends.store(m_nSuspends, std::memory_order_relaxed);
  }
  if (previous == 1) m_workAvailable.notify_all();
  return previous;
}

namespace {
// 0: as the start record says; -1: not set yet (the environment decides).
std::atomic<int> g_ioWorkerCount{-1};
}  // namespace

void ThreadPoolSetIoWorkerCount(int count) { g_ioWorkerCount.store(std::max(count, 0)); }

int ThreadPoolGetIoWorkerCount() {
  int count = g_ioWorkerCount.load();
  if (count >= 0) return count;
  const char* text = getenv("QSTDLIB_IO_WORKERS");
  count = text ? std::clamp(atoi(text), 0, kMaxWorkers) : 0;
  int unset = -1;
  g_ioWorkerCount.compare_exchange_strong(unset, count);
  return g_ioWorkerCount.load();
}

IThreadPool* CreateThreadPool() { return new CThreadPool(false); }

void DestroyThreadPool(IThreadPool* pool) {
  if (pool) pool->Release();
}

// Never destroyed: jobs may still be queued or running while the process exits.
IThreadPool* g_pThreadPool = new CThreadPool(true);
