// CFileAsyncJob: the base of every file job of the asynchronous I/O layer, and
// the rules every file job shares (priority mapping, the simulated delay, the
// count of live write jobs).
//
// Main table: CJob's seven slots, then 7 GetJobResult and 8 IsWriteJob.
#pragma once

#include <atomic>

#include "filesystem/filesystemtypes.h"
#include "qstdlib/jobthread.h"

class CFileAsyncJob : public CJob {
 public:
  explicit CFileAsyncJob(FsJobPriority priority) : CJob(priority) { m_flags |= JF_IO; }

  // Sets both outs to 0 (each may be null) and returns the status.
  virtual FsJobStatus GetJobResult(void** data, int* size);
  virtual bool IsWriteJob() { return false; }

 protected:
  ~CFileAsyncJob() override = default;
};

// Caller priorities map by sign: 0 Normal, negative Low, positive High.
constexpr FsJobPriority MapAsyncPriority(int priority) {
  return priority == 0 ? FsJobPriority::Normal : priority < 0 ? FsJobPriority::Low : FsJobPriority::High;
}

// First step of every file job's work: with "async_simulate_delay" non-zero and
// off the main thread, sleeps 1 .. that many milliseconds.
void SimulateAsyncDelay();

// Write, write-file and append-file jobs in existence (constructors add, destructors remove).
extern std::atomic<int> g_nLiveAsyncWriteJobs;

// A control handed to a host is the job's CJob address.
inline CJob* JobFromControl(FsAsyncControl_t control) { return reinterpret_cast<CJob*>(control); }
inline FsAsyncControl_t ControlFromJob(CJob* job) { return reinterpret_cast<FsAsyncControl_t>(job); }

// A heap copy of name from the module allocator (free it with g_pMemAlloc),
// with every '/' and '\\' turned into '\\' when normalize is set; null gives "".
char* CopyAsyncName(const char* name, bool normalize);
