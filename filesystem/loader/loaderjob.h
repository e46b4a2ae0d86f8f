// The queued loader's record of one file job, the lock-free stacks jobs and
// main-thread calls wait on, and the completion call each job carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "filesystem/filesystemtypes.h"
#include "filesystem/iqueuedloader.h"
#include "rung0/threadtools.h"
#include "rung1/functor.h"

// Bits of FileJob_t::flags.
enum : uint32_t {
  LOADERJOB_FINISHED = 0x1,
  LOADERJOB_FREE_AFTER_USE = 0x2,  // the loader allocated the buffer and frees it after the callback
  LOADERJOB_HAS_IO = 0x4,          // the name resolved to an absolute path
  LOADERJOB_CLAIMED = 0x8,         // an anonymous job whose data was taken
  LOADERJOB_OWNS_BUFFER = 0x10,    // an anonymous job holds a buffer the read allocated
};

struct FileJob_t;

// A stack many threads push on and one takes whole: pushes are compare-and-swap
// of the head, taking is one exchange, so no node is ever popped alone (no ABA).
template <class T>
class CIntrusiveStack {
 public:
  void Push(T* node) {
    T* head = m_head.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!m_head.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  }
  // Every node pushed so far, most recent first.
  T* TakeAll() { return m_head.exchange(nullptr, std::memory_order_acquire); }
  // A hint only: a push may land right after the answer.
  bool Empty() const { return m_head.load(std::memory_order_acquire) == nullptr; }

 private:
  std::atomic<T*> m_head{nullptr};
};

// A call waiting for the servicing thread, in the order of posting once the
// stack is taken and reversed.
struct LoaderMainThreadCall {
  CFunctor* functor = nullptr;
  bool fromCaller = false;  // a node made for a functor posted from outside; freed after its run
  LoaderMainThreadCall* next = nullptr;
};
using CMainThreadCallStack = CIntrusiveStack<LoaderMainThreadCall>;

// The completion of a job's read (or of a job without I/O), bound to what the read
// produced. It lives in the job record, so posting it allocates nothing; the record
// outlives it (records go only once their completion has run or been discarded).
class CLoaderCompletion final : public CFunctor {
 public:
  void Destroy() override {}
  void Run() override;
  // The load is abandoned: the job ends without its callback, and a buffer the loader had
  // read into is freed.
  void Discard();

  FileJob_t* job = nullptr;
  void* data = nullptr;
  int32_t bytes = 0;
  LoaderError_t error = LOADERERROR_NONE;
};

struct FileJob_t {
  FsFileNameHandle_t name = 0;  // the resolved name, in the loader's file-name table
  LoaderJobCallback_t callback = nullptr;
  std::atomic<FsAsyncControl_t> control{nullptr};  // set when the read is issued
  void* context = nullptr;
  void* context2 = nullptr;
  void* targetBuffer = nullptr;
  int32_t bytes = 0;
  int32_t startOffset = 0;
  LoaderPriority priority = LOADERPRIORITY_ANYTIME;
  unsigned submitTime = 0;  // Plat_MSTime
  unsigned finishTime = 0;
  int tag = 0;  // the submission batch
  int32_t sizeRead = 0;
  LoaderError_t error = LOADERERROR_NONE;
  ThreadId_t completingThread = 0;
  std::atomic<uint32_t> flags{0};
  bool anonymous() const { return callback == nullptr; }

  FileJob_t* next = nullptr;  // link while on a stack
  CLoaderCompletion completion;
  LoaderMainThreadCall completionCall;
};
using CFileJobStack = CIntrusiveStack<FileJob_t>;

// Buffers whose jobs are done with them, waiting to go back to the allocator. The
// link is kept in the buffer itself (its contents are dead), so only buffers of at
// least a pointer's size are kept here.
class CSpentBufferStack {
 public:
  static constexpr int32_t kMinBytes = sizeof(void*);
  void Push(void* buffer) {
    void* head = m_head.load(std::memory_order_relaxed);
    do {
      memcpy(buffer, &head, sizeof(head));
    } while (!m_head.compare_exchange_weak(head, buffer, std::memory_order_release, std::memory_order_relaxed));
  }
  void* TakeAll() {
    // Taking from an empty stack writes nothing, so the threads that take now and
    // then do not pull the line from the one that pushes.
    if (!m_head.load(std::memory_order_relaxed)) return nullptr;
    return m_head.exchange(nullptr, std::memory_order_acquire);
  }
  static void* Next(void* buffer) {
    void* next;
    memcpy(&next, buffer, sizeof(next));
    return next;
  }

 private:
  std::atomic<void*> m_head{nullptr};
};
