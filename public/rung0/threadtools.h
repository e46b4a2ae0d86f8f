// Host runtime: locks, events, thread-local slots and threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "rung0/platform.h"

constexpr unsigned TT_INFINITE = 0xFFFFFFFFu;
constexpr int TW_TIMEOUT = 258;  // ThreadWaitForObjects: the time-out passed
constexpr int TW_FAILED = -1;

// Mutex; the owning thread may lock it again (each Lock needs its Unlock).
class CThreadMutex {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  bool TryLock() { return m_mutex.try_lock(); }

 private:
  std::recursive_mutex m_mutex;
};

// Short critical sections; re-entrant by the owning thread like CThreadMutex
// (the same lock on this platform).
class CThreadFastMutex : public CThreadMutex {};

// Read-write locks: many readers or one writer; not re-entrant.
class CThreadRWLock {
 public:
  void LockForRead() { m_lock.lock_shared(); }
  void UnlockRead() { m_lock.unlock_shared(); }
  void LockForWrite() { m_lock.lock(); }
  void UnlockWrite() { m_lock.unlock(); }

 private:
  std::shared_mutex m_lock;
};

// For short read or write sections (the same lock on this platform).
class CThreadSpinRWLock : public CThreadRWLock {};

// Scoped holders.
template <class M>
class CAutoLockT {
 public:
  explicit CAutoLockT(M& m) : m_m(m) { m_m.Lock(); }
  ~CAutoLockT() { m_m.Unlock(); }
  CAutoLockT(const CAutoLockT&) = delete;
  CAutoLockT& operator=(const CAutoLockT&) = delete;

 private:
  M& m_m;
};
using CAutoLock = CAutoLockT<CThreadMutex>;
using CAutoFastLock = CAutoLockT<CThreadFastMutex>;

// Event with manual reset (stays set until Reset) or automatic reset (one
// successful Wait consumes the signal).
class RUNG0_API CThreadEvent {
 public:
  explicit CThreadEvent(bool manualReset = false);
  // Signals the event.
  void Set();
  // Clears the signal.
  void Reset();
  bool Check();  // signalled now? (consumes an automatic-reset signal)
  // true when signalled within timeoutMs (TT_INFINITE waits forever).
  bool Wait(unsigned timeoutMs = TT_INFINITE);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_signalled = false;
  bool m_manualReset;
};

// One pointer per thread.
class RUNG0_API CThreadLocalBase {
 public:
  CThreadLocalBase();
  ~CThreadLocalBase();
  CThreadLocalBase(const CThreadLocalBase&) = delete;
  CThreadLocalBase& operator=(const CThreadLocalBase&) = delete;
  void* Get() const;
  void Set(void* value);

 private:
  unsigned m_key;
};

using ThreadHandle_t = void*;
using ThreadFunc_t = unsigned (*)(void* param);
using ThreadId_t = uint64_t;

// Starts a joinable thread; null on failure. The handle stays valid until
// ReleaseThreadHandle, even after the thread has ended.
RUNG0_API ThreadHandle_t CreateSimpleThread(ThreadFunc_t func, void* param, unsigned stackSize = 0);
// true when the thread ended within timeoutMs.
RUNG0_API bool ThreadJoin(ThreadHandle_t handle, unsigned timeoutMs = TT_INFINITE);
RUNG0_API void ReleaseThreadHandle(ThreadHandle_t handle);
// Waits for one (waitAll false) or all of the threads to end. Returns the index of
// the (first) ended thread, TW_TIMEOUT (258) on time-out, TW_FAILED on bad arguments.
RUNG0_API int ThreadWaitForObjects(int count, const ThreadHandle_t* handles, bool waitAll,
                                   unsigned timeoutMs);
// Result of the thread's function; 0 while it runs.
RUNG0_API unsigned ThreadGetExitCode(ThreadHandle_t handle);
RUNG0_API void ThreadSleep(unsigned ms = 0);
RUNG0_API ThreadId_t ThreadGetCurrentId();

// Priorities on the host's scale (-2 lowest .. 2 highest, 0 normal). A null handle
// means the calling thread. The value is recorded per thread (not passed to the
// OS scheduler, which would need privileges to raise it).
RUNG0_API int ThreadGetPriority(ThreadHandle_t handle = nullptr);
RUNG0_API bool ThreadSetPriority(ThreadHandle_t handle, int priority);

// The host's main thread: the thread that first used the runtime, unless the host
// names another with ThreadSetMainThread (called on the thread to name).
RUNG0_API bool ThreadInMainThread();
RUNG0_API void ThreadSetMainThread();

// Threaded library loading: when a host installs this hook, module loads run on a
// loader thread; the hook is called before each further wait and returns the next
// wait's time-out in milliseconds (it may pump the host's messages meanwhile).
using ThreadedLoadLibraryFunc_t = unsigned (*)();
RUNG0_API ThreadedLoadLibraryFunc_t GetThreadedLoadLibraryFunc();
RUNG0_API void SetThreadedLoadLibraryFunc(ThreadedLoadLibraryFunc_t func);
