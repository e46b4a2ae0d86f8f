// CAsyncIo: the asynchronous I/O layer's state in one file system — its private
// thread pool, the completion mutex, the registered read handlers and the reads
// they have taken over. The request API (requestapi.cpp) works on it through
// CBaseFileSystem::AsyncIo().
//
// Locks, outer first:
//   a job's mutex (held through a run)  ->  the completion mutex (recursive,
//   around every dispatched callback)  ->  the handler-list lock  ->  the
//   handler-job lock (a leaf)
//   the finish mutex (module-wide) is held around every drain of the pool; the
//   jobs it runs take their own locks inside it.
// Callbacks and handlers are outside code: they may submit requests (nested
// synchronous completions re-enter the completion mutex on the same thread).
#pragma once

#include <atomic>
#include <vector>

#include "qstdlib/jobthread.h"
#include "rung0/threadtools.h"

class CBaseFileSystem;
class CFileAsyncReadJob;
class IAsyncReadHandler;

class CAsyncIo {
 public:
  explicit CAsyncIo(CBaseFileSystem* fs) : m_fs(fs) {}
  ~CAsyncIo();
  CAsyncIo(const CAsyncIo&) = delete;
  CAsyncIo& operator=(const CAsyncIo&) = delete;

  // Job-system start (the file system's last start-up step): creates and starts
  // the pool unless "-noasync" is given; installs the suspend/resume commands' hooks.
  void StartUp();
  // Job-system stop (the first termination step): cancels all async work, stops
  // the pool without a time limit and releases it.
  void Terminate();

  // Null when there is none: every request then runs on the caller's thread.
  IThreadPool* Pool() const { return m_pool.load(std::memory_order_acquire); }

  CThreadMutex& CompletionMutex() { return m_completionMutex; }
  static CThreadMutex& FinishMutex();

  // --- Read handlers, in registration order ---
  void AddHandler(IAsyncReadHandler* handler);
  // Removes every occurrence; later requests are not offered to it.
  void RemoveHandler(IAsyncReadHandler* handler);
  bool HasHandlers() const { return m_nHandlers.load(std::memory_order_acquire) > 0; }
  enum class OfferResult { Declined, Accepted, AlreadyCompleted };
  // Offers the job's request to each handler in order; the first that answers 0
  // owns the job. Accepted: the job is on the handler-job list, which took over
  // the creation reference, and (unless synchronous) is Running until the handler
  // completes it. AlreadyCompleted: the handler completed it inside its offer;
  // the creation reference stays the caller's.
  OfferResult OfferToHandlers(CFileAsyncReadJob* job, bool synchronous);

  // --- Reads handlers own, until their completion ---
  // A handler's completion of job: clears its handler, sets its status and takes
  // it off the list; true when it was listed (the list's reference is then the caller's).
  bool FinishHandlerJob(CFileAsyncReadJob* job, FsJobStatus status);
  // The first listed job (of handler, or of any when null) with a reference for
  // the caller; null when there is none.
  CFileAsyncReadJob* FirstHandlerJob(IAsyncReadHandler* handler);

 private:
  CBaseFileSystem* m_fs;
  std::atomic<IThreadPool*> m_pool{nullptr};

  CThreadMutex m_completionMutex;

  CThreadMutex m_handlerLock;
  std::vector<IAsyncReadHandler*> m_handlers;
  std::atomic<int> m_nHandlers{0};

  CThreadFastMutex m_handlerJobLock;
  std::vector<CFileAsyncReadJob*> m_handlerJobs;
};
