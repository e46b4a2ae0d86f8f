// The queued loader's record of one file job, and the lock-free stacks jobs wait
// on before they are issued.
#pragma once

#include <atomic>
#include <cstdint>

#include "filesystem/filesystemtypes.h"
#include "filesystem/iqueuedloader.h"
#include "rung0/threadtools.h"

// Bits of FileJob_t::flags.
enum : uint32_t {
  LOADERJOB_FINISHED = 0x1,
  LOADERJOB_FREE_AFTER_USE = 0x2,  // the loader allocated the buffer and frees it after the callback
  LOADERJOB_HAS_IO = 0x4,          // the name resolved to an absolute path
  LOADERJOB_CLAIMED = 0x8,         // an anonymous job whose data was taken
  LOADERJOB_OWNS_BUFFER = 0x10,    // an anonymous job holds a buffer the read allocated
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
};

// A stack many threads push on and one takes whole: pushes are compare-and-swap
// of the head, taking is one exchange, so no node is ever popped alone (no ABA).
class CFileJobStack {
 public:
  void Push(FileJob_t* job) {
    FileJob_t* head = m_head.load(std::memory_order_relaxed);
    do {
      job->next = head;
    } while (!m_head.compare_exchange_weak(head, job, std::memory_order_release, std::memory_order_relaxed));
  }
  // Every job pushed so far, most recent first.
  FileJob_t* TakeAll() { return m_head.exchange(nullptr, std::memory_order_acquire); }

 private:
  std::atomic<FileJob_t*> m_head{nullptr};
};
