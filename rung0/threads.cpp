// Events, thread-local slots and threads over POSIX threads.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rung0/threadtools.h"

namespace {

using Clock = std::chrono::steady_clock;

// Deadline for a time-out in milliseconds; max() means none.
Clock::time_point DeadlineAfter(unsigned timeoutMs) {
  if (timeoutMs == TT_INFINITE) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

struct ThreadRecord {
  ThreadRecord(ThreadFunc_t f, void* p) : func(f), param(p) {}
  ThreadFunc_t func;
  void* param;
  pthread_t thread{};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool joined = false;
  unsigned exitCode = 0;
  std::atomic<int> priority{0};
  std::atomic<int> refs{2};  // the creator's handle and the running thread
};

thread_local ThreadRecord* t_self = nullptr;
thread_local int t_priority = 0;  // priority of threads not made by CreateSimpleThread

// The record lives until both the handle and the running thread let go of it.
void ReleaseRecord(ThreadRecord* rec) {
  if (rec->refs.fetch_sub(1) == 1) delete rec;
}

void* ThreadTrampoline(void* arg) {
  auto* rec = static_cast<ThreadRecord*>(arg);
  t_self = rec;
  unsigned code = rec->func(rec->param);
  {
    std::lock_guard<std::mutex> lock(rec->mutex);
    rec->exitCode = code;
    rec->done = true;
  }
  rec->ended.notify_all();
  t_self = nullptr;
  ReleaseRecord(rec);
  return nullptr;
}

// The main thread is the first thread that touches the runtime (static
// initialisation runs on it), unless the host names another.
std::atomic<ThreadId_t> g_mainThread{0};
const bool g_mainThreadSet = [] {
  g_mainThread = ThreadGetCurrentId();
  return true;
}();

std::atomic<ThreadedLoadLibraryFunc_t> g_threadedLoad{nullptr};

}  // namespace

CThreadEvent::CThreadEvent(bool manualReset) : m_manualReset(manualReset) {}

// Notifies under the lock: a waiter may destroy the event as soon as its Wait
// returns, which it cannot do before Set has let go of the mutex.
void CThreadEvent::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_signalled = true;
  if (m_manualReset)
    m_cond.notify_all();
  else
    m_cond.notify_one();
}

void CThreadEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_signalled = false;
}

bool CThreadEvent::Check() { return Wait(0); }

bool CThreadEvent::Wait(unsigned timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto pred = [this] { return m_signalled; };
  if (timeoutMs == TT_INFINITE)
    m_cond.wait(lock, pred);
  else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred))
    return false;
  if (!m_manualReset) m_signalled = false;
  return true;
}

CThreadLocalBase::CThreadLocalBase() {
  pthread_key_t key;
  pthread_key_create(&key, nullptr);
  m_key = static_cast<unsigned>(key);
}

CThreadLocalBase::~CThreadLocalBase() { pthread_key_delete(static_cast<pthread_key_t>(m_key)); }

void* CThreadLocalBase::Get() const { return pthread_getspecific(static_cast<pthread_key_t>(m_key)); }

void CThreadLocalBase::Set(void* value) { pthread_setspecific(static_cast<pthread_key_t>(m_key), value); }

ThreadHandle_t CreateSimpleThread(ThreadFunc_t func, void* param, unsigned stackSize) {
  if (!func) return nullptr;
  auto* rec = new ThreadRecord(func, param);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize) pthread_attr_setstacksize(&attr, stackSize < 65536 ? 65536 : stackSize);
  int rc = pthread_create(&rec->thread, &attr, &ThreadTrampoline, rec);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete rec;
    return nullptr;
  }
  return rec;
}

bool ThreadJoin(ThreadHandle_t handle, unsigned timeoutMs) {
  auto* rec = static_cast<ThreadRecord*>(handle);
  if (!rec) return false;
  {
    std::unique_lock<std::mutex> lock(rec->mutex);
    auto pred = [rec] { return rec->done; };
    if (timeoutMs == TT_INFINITE)
      rec->ended.wait(lock, pred);
    else if (!rec->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred))
      return false;
    if (rec->joined) return true;
    rec->joined = true;
  }
  pthread_join(rec->thread, nullptr);
  return true;
}

void ReleaseThreadHandle(ThreadHandle_t handle) {
  auto* rec = static_cast<ThreadRecord*>(handle);
  if (!rec) return;
  bool detach;
  {
    std::lock_guard<std::mutex> lock(rec->mutex);
    detach = !rec->joined;
    rec->joined = true;  // nobody may join a released handle
  }
  if (detach) pthread_detach(rec->thread);
  ReleaseRecord(rec);
}

int ThreadWaitForObjects(int count, const ThreadHandle_t* handles, bool waitAll, unsigned timeoutMs) {
  if (count <= 0 || !handles) return TW_FAILED;
  Clock::time_point deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    int firstDone = -1;
    bool allDone = true;
    for (int i = 0; i < count; ++i) {
      auto* rec = static_cast<ThreadRecord*>(handles[i]);
      if (!rec) return TW_FAILED;
      std::lock_guard<std::mutex> lock(rec->mutex);
      if (rec->done) {
        if (firstDone < 0) firstDone = i;
      } else {
        allDone = false;
      }
    }
    if (waitAll ? allDone : firstDone >= 0) return waitAll ? 0 : firstDone;
    if (Clock::now() >= deadline) return TW_TIMEOUT;
    // Wait on the first unfinished thread, in slices so that any-of waits notice others.
    for (int i = 0; i < count; ++i) {
      auto* rec = static_cast<ThreadRecord*>(handles[i]);
      std::unique_lock<std::mutex> lock(rec->mutex);
      if (rec->done) continue;
      auto slice = Clock::now() + std::chrono::milliseconds(waitAll ? 50 : 2);
      rec->ended.wait_until(lock, std::min(slice, deadline), [rec] { return rec->done; });
      break;
    }
  }
}

unsigned ThreadGetExitCode(ThreadHandle_t handle) {
  auto* rec = static_cast<ThreadRecord*>(handle);
  if (!rec) return 0;
  std::lock_guard<std::mutex> lock(rec->mutex);
  return rec->exitCode;
}

void ThreadSleep(unsigned ms) {
  if (ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ThreadId_t ThreadGetCurrentId() { return static_cast<ThreadId_t>(syscall(SYS_gettid)); }

int ThreadGetPriority(ThreadHandle_t handle) {
  if (handle) return static_cast<ThreadRecord*>(handle)->priority.load();
  return t_self ? t_self->priority.load() : t_priority;
}

bool ThreadSetPriority(ThreadHandle_t handle, int priority) {
  if (priority < -2 || priority > 2) return false;
  // Recorded only: raising a thread's priority needs privileges on Linux, and a
  // lowered nice value cannot be raised back by an unprivileged process.
  ThreadRecord* rec = handle ? static_cast<ThreadRecord*>(handle) : t_self;
  if (rec)
    rec->priority = priority;
  else
    t_priority = priority;
  return true;
}

bool ThreadInMainThread() { return ThreadGetCurrentId() == g_mainThread.load(); }

void ThreadSetMainThread() { g_mainThread = ThreadGetCurrentId(); }

ThreadedLoadLibraryFunc_t GetThreadedLoadLibraryFunc() { return g_threadedLoad.load(); }

void SetThreadedLoadLibraryFunc(ThreadedLoadLibraryFunc_t func) { g_threadedLoad = func; }
