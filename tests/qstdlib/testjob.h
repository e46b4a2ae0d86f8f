// A job that records what happens to it, for the pool and job tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "qstdlib/jobthread.h"

// Appends ids in the order jobs run.
class CRunLog {
 public:
  void Add(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.push_back(id);
  }
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids;
  }

 private:
  std::mutex m_mutex;
  std::vector<int> m_ids;
};

class CTestJob : public CJob {
 public:
  explicit CTestJob(FsJobPriority priority = FsJobPriority::Normal, int id = 0, CRunLog* log = nullptr)
      : CJob(priority), m_id(id), m_log(log) {}

  std::function<void()> body;                  // runs inside RunJob
  FsJobStatus result = FsJobStatus::Done;      // what RunJob returns
  FsJobStatus abortResult = FsJobStatus::Aborted;
  bool isWrite = false;                        // for filters
  std::atomic<int> runs{0}, aborts{0}, cleanups{0};
  std::atomic<ThreadId_t> ranOn{0};
  std::atomic<bool>* destroyed = nullptr;

 protected:
  ~CTestJob() override {
    if (destroyed) *destroyed = true;
  }
  FsJobStatus RunJob() override {
    ++runs;
    ranOn = ThreadGetCurrentId();
    if (m_log) m_log->Add(m_id);
    if (body) body();
    return result;
  }
  FsJobStatus DoAbort(bool) override {
    ++aborts;
    return abortResult;
  }
  void CleanupJob() override { ++cleanups; }

 private:
  int m_id;
  CRunLog* m_log;
};
