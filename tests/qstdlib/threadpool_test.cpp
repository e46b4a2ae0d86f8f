/*
 * Drives a thread pool through its public calls and checks job order, status, reference counts and
 * the thread each job ran on. Many tests start the pool suspended, queue jobs while no worker can
 * take them and then resume, which makes the order predictable. Jobs record what happened in
 * atomics and a shared log, and the test keeps its own reference to each so that it can read them
 * later. A finished job may still be referenced by its worker, so tests call Stop(-1) before they
 * check references that a worker held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "qstdlib/jobthread.h"
#include "testjob.h"

namespace {

using P = FsJobPriority;

// Sets the cap equal to the thread count, so that the cap can't lower the number of workers a test
// asks for.
ThreadPoolStartParams_t Params(int threads, uint8_t flags = 0) {
  ThreadPoolStartParams_t params;
  params.nThreads = threads;
  params.nThreadsMax = threads;
  params.fFlags = flags;
  return params;
}

// A started pool that the test releases at its end.
struct PoolHolder {
  // The result of Start is kept because ASSERT macros can't be used in a constructor; a test that
  // depends on it checks started itself.
  explicit PoolHolder(int threads, uint8_t flags = 0) : pool(CreateThreadPool()) {
    started = pool->Start(Params(threads, flags));
  }
  ~PoolHolder() { pool->Release(); }
  IThreadPool* pool;
  bool started;
};

// Holds the creator's reference to each job and drops it when the test ends. Tests declare it
// after the PoolHolder, so it is destroyed first, and a job still queued then lives on the pool's
// reference until the pool is released.
struct Jobs {
  ~Jobs() {
    for (CTestJob* job : all) job->Release();
  }
  CTestJob* Add(P priority, int id, CRunLog* log) {
    all.push_back(new CTestJob(priority, id, log));
    return all.back();
  }
  void WaitAll() {
    // A failed ASSERT_TRUE returns from WaitAll only; the calling test carries on.
    for (CTestJob* job : all) ASSERT_TRUE(job->WaitForFinish(TT_INFINITE));
  }
  std::vector<CTestJob*> all;
};

TEST(ThreadPoolThreaded, RunsHigherPrioritiesFirstAndFifoWithinAPriority) {
  // A single worker, held back until all seven jobs are queued, makes the log order the order of
  // service; with several workers it would depend on timing.
  PoolHolder holder(1, TPF_START_SUSPENDED);
  ASSERT_TRUE(holder.started);
  // Declared after the holder and so destroyed before the pool is released: jobs that write to the
  // log must have finished by the end of the test.
  CRunLog log;
  Jobs jobs;
  const struct {
    P priority;
    int id;
  } order[] = {{P::Low, 1}, {P::Normal, 2}, {P::High, 3}, {P::Low, 4},
               {P::High, 5}, {P::Normal, 6}, {P::High, 7}};
  for (const auto& o : order) {
    CTestJob* job = jobs.Add(o.priority, o.id, &log);
    ASSERT_TRUE(holder.pool->AddJob(job));
    EXPECT_EQ(job->GetStatus(), FsJobStatus::Pending);
    EXPECT_EQ(job->GetRefCount(), 2);  // the pool's own reference
  }
  EXPECT_EQ(holder.pool->NumPendingJobs(), 7);
  // Returns the suspend count from before the call, so starting suspended counts as one suspend.
  EXPECT_EQ(holder.pool->ResumeExecution(), 1);
  jobs.WaitAll();
  // High jobs come first in the order they were added (3, 5, 7), then Normal (2, 6), then Low (1,
  // 4).
  EXPECT_EQ(log.Ids(), (std::vector<int>{3, 5, 7, 2, 6, 1, 4}));
  EXPECT_EQ(holder.pool->NumPendingJobs(), 0);
  // WaitForFinish can return before the worker has dropped its reference. After Stop the worker
  // has ended, so the count of 1 below is final.
  ASSERT_TRUE(holder.pool->Stop(-1));
  for (CTestJob* job : jobs.all) {
    EXPECT_EQ(job->runs, 1);
    EXPECT_NE(job->ranOn, ThreadGetCurrentId());
    EXPECT_EQ(job->GetRefCount(), 1);  // the pool dropped its reference
  }
}

TEST(ThreadPoolThreaded, AddJobTakesOnlyJobsThatHaveNotStarted) {
  PoolHolder holder(1, TPF_START_SUSPENDED);
  Jobs jobs;
  CTestJob* done = jobs.Add(P::Normal, 0, nullptr);
  // Runs the job on this thread, without the pool, so that AddJob meets a job that is already
  // Done.
  done->Execute();
  CTestJob* queued = jobs.Add(P::Normal, 0, nullptr);
  EXPECT_FALSE(holder.pool->AddJob(nullptr));
  EXPECT_FALSE(holder.pool->AddJob(done));
  EXPECT_TRUE(holder.pool->AddJob(queued));
  EXPECT_FALSE(holder.pool->AddJob(queued));  // already Pending
  EXPECT_EQ(done->GetStatus(), FsJobStatus::Done);
  // A refused job must not keep a pool reference, and the second refusal of queued must not add
  // one to its 2.
  EXPECT_EQ(done->GetRefCount(), 1);
  EXPECT_EQ(queued->GetRefCount(), 2);
  EXPECT_EQ(holder.pool->NumPendingJobs(), 1);
}

TEST(ThreadPoolThreaded, ChangePriorityServesAQueuedJobAtItsNewPriority) {
  PoolHolder holder(1, TPF_START_SUSPENDED);
  CRunLog log;
  Jobs jobs;
  CTestJob* a = jobs.Add(P::Low, 1, &log);
  CTestJob* b = jobs.Add(P::Low, 2, &log);
  CTestJob* c = jobs.Add(P::Normal, 3, &log);
  CTestJob* d = jobs.Add(P::High, 4, &log);
  for (CTestJob* job : jobs.all) ASSERT_TRUE(holder.pool->AddJob(job));
  // The queues start as High d, Normal c, Low a b. Moving b and then a puts both behind d at High;
  // moving d to Low leaves High b a, Normal c, Low d, which gives the ids 2, 1, 3, 4.
  holder.pool->ChangePriority(b, P::High);  // behind d, which was High already
  holder.pool->ChangePriority(a, P::High);
  holder.pool->ChangePriority(d, P::Low);
  EXPECT_EQ(b->GetPriority(), P::High);
  EXPECT_EQ(d->GetPriority(), P::Low);
  holder.pool->ResumeExecution();
  jobs.WaitAll();
  EXPECT_EQ(log.Ids(), (std::vector<int>{2, 1, 3, 4}));
  (void)c;
}

TEST(ThreadPoolThreaded, ChangePriorityOfAJobNotQueuedOnlySetsItsPriority) {
  PoolHolder holder(1);
  // Attach adopts the reference that new created, so the job needs no explicit Release here.
  CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob(P::Low));
  holder.pool->ChangePriority(job.Get(), P::High);
  EXPECT_EQ(job->GetPriority(), P::High);
  EXPECT_EQ(holder.pool->NumPendingJobs(), 0);
  EXPECT_EQ(job->GetStatus(), FsJobStatus::NotStarted);
  // A null job is accepted; there is nothing to check except that the call returns.
  holder.pool->ChangePriority(nullptr, P::High);
}

// The cast holds because the test that uses this filter queues CTestJob objects only.
bool IsWrite(CJob* job) { return static_cast<CTestJob*>(job)->isWrite; }

TEST(ThreadPoolThreaded, ExecuteToPriorityRunsMatchingJobsOnTheCallerAndWorkersSkipThem) {
  PoolHolder holder(1, TPF_START_SUSPENDED);
  CRunLog log;
  Jobs jobs;
  const struct {
    P priority;
    bool write;
  } cases[] = {{P::Low, true}, {P::Normal, false}, {P::Normal, true}, {P::High, true}, {P::High, false}};
  // The index is also the job's id, so an id in the log can be looked up in both cases and
  // jobs.all.
  for (int i = 0; i < 5; ++i) {
    CTestJob* job = jobs.Add(cases[i].priority, i, &log);
    job->isWrite = cases[i].write;
    ASSERT_TRUE(holder.pool->AddJob(job));
  }
  // Writes of Normal or higher: 3 then 2, on this thread, while the pool is suspended.
  EXPECT_EQ(holder.pool->ExecuteToPriority(P::Normal, &IsWrite), 2);
  EXPECT_EQ(log.Ids(), (std::vector<int>{3, 2}));
  EXPECT_EQ(jobs.all[3]->ranOn, ThreadGetCurrentId());
  EXPECT_EQ(jobs.all[2]->ranOn, ThreadGetCurrentId());
  EXPECT_EQ(holder.pool->NumPendingJobs(), 3);
  // A job run by the caller has lost the pool's reference by the time ExecuteToPriority returns,
  // so no Stop is needed before this check.
  EXPECT_EQ(jobs.all[3]->GetRefCount(), 1);

  // Everything of High or more, no filter.
  EXPECT_EQ(holder.pool->ExecuteToPriority(P::High, nullptr), 1);
  EXPECT_EQ(log.Ids(), (std::vector<int>{3, 2, 4}));

  holder.pool->ResumeExecution();
  jobs.WaitAll();
  // The worker is left with 1 (Normal) and 0 (Low) and runs them in that order, after the three
  // that this thread took.
  EXPECT_EQ(log.Ids(), (std::vector<int>{3, 2, 4, 1, 0}));
  ASSERT_TRUE(holder.pool->Stop(-1));
  for (CTestJob* job : jobs.all) EXPECT_EQ(job->runs, 1);
  EXPECT_NE(jobs.all[0]->ranOn, ThreadGetCurrentId());
  EXPECT_NE(jobs.all[1]->ranOn, ThreadGetCurrentId());
}

// A drain ends even while work keeps coming: what is queued during it is left to the workers.
TEST(ThreadPoolThreaded, ExecuteToPriorityRunsOnlyWhatWasQueuedAtTheCall) {
  PoolHolder holder(1, TPF_START_SUSPENDED);
  CRunLog log;
  Jobs jobs;
  CTestJob* first = jobs.Add(P::Normal, 0, &log);
  CTestJob* later = jobs.Add(P::High, 1, &log);
  // Queues a job from inside the drain. It is High, above the Low limit of the drain, so the time
  // of its arrival is the one thing that can keep it out.
  first->body = [&] { ASSERT_TRUE(holder.pool->AddJob(later)); };
  ASSERT_TRUE(holder.pool->AddJob(first));
  EXPECT_EQ(holder.pool->ExecuteToPriority(P::Low, nullptr), 1);
  EXPECT_EQ(log.Ids(), (std::vector<int>{0}));
  EXPECT_EQ(holder.pool->NumPendingJobs(), 1);
  holder.pool->ResumeExecution();
  jobs.WaitAll();
  EXPECT_NE(later->ranOn, ThreadGetCurrentId());
}

TEST(ThreadPoolThreaded, AQueuedJobExecutedDirectlyIsSkippedByTheWorkers) {
  PoolHolder holder(1, TPF_START_SUSPENDED);
  Jobs jobs;
  CTestJob* job = jobs.Add(P::Normal, 0, nullptr);
  ASSERT_TRUE(holder.pool->AddJob(job));
  EXPECT_EQ(job->Execute(), FsJobStatus::Done);
  EXPECT_EQ(job->ranOn, ThreadGetCurrentId());
  CTestJob* after = jobs.Add(P::Low, 1, nullptr);  // served after it by the one worker
  ASSERT_TRUE(holder.pool->AddJob(after));
  holder.pool->ResumeExecution();
  // Waiting on job would show nothing, since it is finished already. Once after has finished, the
  // single worker must have got past job.
  ASSERT_TRUE(after->WaitForFinish(TT_INFINITE));
  ASSERT_TRUE(holder.pool->Stop(-1));  // the worker took it, found it finished and dropped it
  EXPECT_EQ(holder.pool->NumPendingJobs(), 0);
  EXPECT_EQ(job->runs, 1);
  EXPECT_EQ(job->GetRefCount(), 1);
}

TEST(ThreadPoolThreaded, AbortAllAbortsAndDropsEveryQueuedJob) {
  PoolHolder holder(2, TPF_START_SUSPENDED);
  Jobs jobs;
  // One job at each priority, so an abort that missed one of the queues would return less than 3.
  for (P priority : {P::Low, P::Normal, P::High}) ASSERT_TRUE(holder.pool->AddJob(jobs.Add(priority, 0, nullptr)));
  EXPECT_EQ(holder.pool->AbortAll(), 3);
  EXPECT_EQ(holder.pool->NumPendingJobs(), 0);
  // Gives the workers the chance to run anything left behind; runs staying at 0 shows that the
  // queues really were emptied.
  holder.pool->ResumeExecution();
  ASSERT_TRUE(holder.pool->Stop(-1));
  for (CTestJob* job : jobs.all) {
    EXPECT_EQ(job->GetStatus(), FsJobStatus::Aborted);
    EXPECT_EQ(job->runs, 0);
    EXPECT_EQ(job->cleanups, 1);  // aborted with discard
    EXPECT_EQ(job->GetRefCount(), 1);
  }
}

TEST(ThreadPoolThreaded, SuspendWaitsForTheJobInHandAndResumeLetsQueuedJobsRun) {
  PoolHolder holder(1);
  // Both are manual-reset events: once set they stay set, whichever of Set and Wait comes first.
  CThreadEvent started(true), release(true);
  Jobs jobs;
  CTestJob* running = jobs.Add(P::Normal, 0, nullptr);
  running->body = [&] {
    started.Set();
    release.Wait();
  };
  ASSERT_TRUE(holder.pool->AddJob(running));
  // The worker has to be inside the job before the pool is suspended. Otherwise the suspend could
  // come first and leave the job queued, and the IsFinished check would fail.
  ASSERT_TRUE(started.Wait());
  // SuspendExecution blocks this thread until the job in hand ends, so the event that lets it end
  // has to be set from another thread.
  ThreadHandle_t releaser = CreateSimpleThread(
      [](void* p) -> unsigned {
        static_cast<CThreadEvent*>(p)->Set();
        return 0;
      },
      &release);
  ASSERT_NE(releaser, nullptr);
  EXPECT_EQ(holder.pool->SuspendExecution(), 0);
  EXPECT_TRUE(running->IsFinished());  // no worker is mid-job once Suspend returns
  EXPECT_EQ(holder.pool->NumIdleThreads(), 1);
  ASSERT_TRUE(ThreadJoin(releaser));
  ReleaseThreadHandle(releaser);

  CTestJob* later = jobs.Add(P::High, 1, nullptr);
  ASSERT_TRUE(holder.pool->AddJob(later));
  EXPECT_EQ(holder.pool->SuspendExecution(), 1);  // suspends nest
  // Two suspends are in force. This resume reports 2 and leaves the pool suspended; the next
  // reports 1 and lets later run.
  EXPECT_EQ(holder.pool->ResumeExecution(), 2);
  EXPECT_EQ(holder.pool->ResumeExecution(), 1);
  EXPECT_TRUE(later->WaitForFinish(TT_INFINITE));
  EXPECT_EQ(later->runs, 1);
  EXPECT_EQ(holder.pool->ResumeExecution(), 0);  // not suspended: no effect
}

TEST(ThreadPoolThreaded, AJobMaySuspendItsOwnPool) {
  PoolHolder holder(2);
  Jobs jobs;
  CTestJob* job = jobs.Add(P::Normal, 0, nullptr);
  IThreadPool* pool = holder.pool;
  // Starts at -1, which can't be mistaken for the expected previous count of 0.
  std::atomic<int> previous{-1};
  // SuspendExecution waits for jobs in hand, and this job is one of them: a pool that waited for
  // the calling worker too would never return from here.
  job->body = [&] { previous = pool->SuspendExecution(); };
  ASSERT_TRUE(pool->AddJob(job));
  ASSERT_TRUE(job->WaitForFinish(TT_INFINITE));
  EXPECT_EQ(previous, 0);
  // The suspend outlives the job that made it and takes one resume to undo.
  EXPECT_EQ(pool->ResumeExecution(), 1);
}

TEST(ThreadPoolThreaded, StopReturnsAfterTheWorkersEndAndLeavesQueuedJobsQueued) {
  PoolHolder holder(1);
  CThreadEvent started(true), release(true);
  Jobs jobs;
  CTestJob* blocking = jobs.Add(P::High, 0, nullptr);
  blocking->body = [&] {
    started.Set();
    release.Wait();
  };
  ASSERT_TRUE(holder.pool->AddJob(blocking));
  ASSERT_TRUE(started.Wait());
  // Added while the only worker is blocked, so it can't start before the pool is told to stop.
  CTestJob* queued = jobs.Add(P::Low, 1, nullptr);
  ASSERT_TRUE(holder.pool->AddJob(queued));
  EXPECT_FALSE(holder.pool->Stop(0));  // the worker is held in its job
  EXPECT_FALSE(blocking->IsFinished());
  // The freed worker could now go on to queued before the next call to Stop. That it stays Pending
  // relies on the request made by Stop(0) remaining in force after its wait ran out.
  release.Set();
  EXPECT_TRUE(holder.pool->Stop(-1));
  EXPECT_EQ(holder.pool->NumThreads(), 0);
  EXPECT_EQ(blocking->GetStatus(), FsJobStatus::Done);
  EXPECT_EQ(queued->GetStatus(), FsJobStatus::Pending);
  EXPECT_EQ(holder.pool->NumPendingJobs(), 1);
  EXPECT_TRUE(holder.pool->Stop(-1));  // stopping a stopped pool

  // A restarted pool serves what was left.
  ASSERT_TRUE(holder.pool->Start(Params(1)));
  // A pool that is already running refuses a second Start.
  EXPECT_FALSE(holder.pool->Start(Params(1)));
  EXPECT_TRUE(queued->WaitForFinish(TT_INFINITE));
  EXPECT_EQ(queued->runs, 1);
}

TEST(ThreadPoolThreaded, ReleaseAbortsJobsStillQueued) {
  IThreadPool* pool = CreateThreadPool();  // never started
  Jobs jobs;
  CTestJob* job = jobs.Add(P::Normal, 0, nullptr);
  // A pool without workers still takes jobs; they wait in it with a pool reference.
  ASSERT_TRUE(pool->AddJob(job));
  EXPECT_EQ(pool->NumThreads(), 0);
  DestroyThreadPool(pool);
  EXPECT_EQ(job->GetStatus(), FsJobStatus::Aborted);
  EXPECT_EQ(job->GetRefCount(), 1);
}

TEST(ThreadPoolThreaded, StartHonoursTheThreadCountAndItsCap) {
  struct Case {
    int threads, max, expected;
  } cases[] = {{1, 4, 1}, {3, 2, 2}, {2, 0, 2}};
  for (const Case& c : cases) {
    IThreadPool* pool = CreateThreadPool();
    ThreadPoolStartParams_t params;
    params.nThreads = c.threads;
    params.nThreadsMax = c.max;
    ASSERT_TRUE(pool->Start(params));
    EXPECT_EQ(pool->NumThreads(), c.expected);
    pool->Release();
  }
}

TEST(ThreadPoolThreaded, TheFileSystemsStartRecordGivesOneWorker) {
  IThreadPool* pool = CreateThreadPool();
  ThreadPoolStartParams_t params;
  // The record as the file system fills it: five ints, the table, the flags.
  static_assert(offsetof(ThreadPoolStartParams_t, nReserved) == 16);
  // Five four-byte ints fill bytes 0 to 19, so the table begins at 20; its 64 four-byte entries
  // end at 276, where the flags follow.
  static_assert(offsetof(ThreadPoolStartParams_t, iAffinityTable) == 20);
  static_assert(offsetof(ThreadPoolStartParams_t, fFlags) == 20 + 64 * 4);
  params.nThreads = 1;
  params.nThreadsMax = 4;
  params.iThreadPriority = 2;
  params.nStackSize = -1;
  params.nReserved = 0;
  params.fFlags = TPF_IO_THREADS;
  ASSERT_TRUE(pool->Start(params));
  EXPECT_EQ(pool->NumThreads(), 1);
  CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
  std::atomic<int> priority{-9};
  // Read inside the job, so that it is the worker's priority and not that of the test's thread.
  job->body = [&] { priority = ThreadGetPriority(); };
  ASSERT_TRUE(pool->AddJob(job.Get()));
  ASSERT_TRUE(job->WaitForFinish(TT_INFINITE));
  EXPECT_EQ(priority, 2);
  pool->Release();
}

TEST(ThreadPoolThreaded, TheHostsIoWorkerCountOverridesTheRecordOfIoPoolsOnly) {
  // The setting applies to the process and not to one pool, so the old value is put back after the
  // cases.
  const int saved = ThreadPoolGetIoWorkerCount();
  const struct {
    int setting;
    uint8_t flags;
    int expected;
  } cases[] = {
      {0, TPF_IO_THREADS, 1},  // the record's own count
      {4, TPF_IO_THREADS, 4},  {6, TPF_IO_THREADS, 6},  // the record's cap of 4 does not apply
      {4, 0, 1},                                         // not an I/O pool
  };
  for (const auto& c : cases) {
    ThreadPoolSetIoWorkerCount(c.setting);
    IThreadPool* pool = CreateThreadPool();
    ThreadPoolStartParams_t params;
    params.nThreads = 1;
    params.nThreadsMax = 4;
    params.fFlags = c.flags;
    ASSERT_TRUE(pool->Start(params));
    EXPECT_EQ(pool->NumThreads(), c.expected) << c.setting;
    pool->Release();
  }
  ThreadPoolSetIoWorkerCount(saved);
}

TEST(ThreadPoolThreaded, EveryJobRunsExactlyOnceUnderContention) {
  PoolHolder holder(4);
  constexpr int kThreads = 4, kPerThread = 200;
  // Being static, it can be counted up by job bodies that capture nothing. It is set to zero
  // separately because a static keeps its value when the test is repeated in the same process.
  static std::atomic<int> s_runs;
  s_runs = 0;
  struct Submitter {
    IThreadPool* pool;
    std::vector<CTestJob*> jobs;
  };
  // Built in full before the first thread starts and not resized later, so the pointers to its
  // elements that the threads receive stay valid.
  std::vector<Submitter> submitters(kThreads, Submitter{holder.pool, {}});
  std::vector<ThreadHandle_t> threads;
  for (Submitter& s : submitters) {
    threads.push_back(CreateSimpleThread(
        [](void* p) -> unsigned {
          auto* s = static_cast<Submitter*>(p);
          for (int i = 0; i < kPerThread; ++i) {
            // Spreads the jobs over three priority values, 0 to 2.
            auto* job = new CTestJob(static_cast<P>(i % 3));
            job->body = [] { ++s_runs; };
            s->jobs.push_back(job);
            s->pool->AddJob(job);
            // The job may already be running or finished on another thread. The submitter's own
            // reference keeps the pointer valid, and the call must cope with either state.
            if (i % 7 == 0) s->pool->ChangePriority(job, P::High);
          }
          return 0;
        },
        &s));
    ASSERT_NE(threads.back(), nullptr);
  }
  int drained = 0;
  // A timeout of 0 turns the wait into a poll: while the submitters are busy, this thread takes
  // jobs in competition with the four workers.
  while (ThreadWaitForObjects(kThreads, threads.data(), true, 0) == TW_TIMEOUT)
    drained += holder.pool->ExecuteToPriority(P::Low, nullptr);
  for (ThreadHandle_t t : threads) ReleaseThreadHandle(t);
  // Takes what was queued between the last drain in the loop and the end of the submitters.
  drained += holder.pool->ExecuteToPriority(P::Low, nullptr);
  for (Submitter& s : submitters)
    for (CTestJob* job : s.jobs) {
      EXPECT_TRUE(job->WaitForFinish(TT_INFINITE));
      EXPECT_EQ(job->runs, 1);
    }
  EXPECT_TRUE(holder.pool->Stop(-1));
  EXPECT_EQ(s_runs, kThreads * kPerThread);
  for (Submitter& s : submitters)
    for (CTestJob* job : s.jobs) {
      EXPECT_EQ(job->GetRefCount(), 1);
      job->Release();
    }
  // How the jobs are split between this thread and the workers depends on timing, so only the
  // upper bound of 800 can be checked.
  EXPECT_LE(drained, kThreads * kPerThread);
}

// Added jobs wait in a bounded inbox before the priority queues: more jobs than
// it holds, added from several threads, keep each adder's order within a
// priority, and every operation on the queues sees jobs still in the inbox.
TEST(ThreadPoolThreaded, JobsAddedPastTheInboxKeepTheirOrderAndAreSeenByEveryOperation) {
  PoolHolder holder(1, TPF_START_SUSPENDED);
  ASSERT_TRUE(holder.started);
  constexpr int kThreads = 3, kPerThread = 1500;  // past the inbox's 1024 together and alone
  CRunLog log;
  struct Adder {
    IThreadPool* pool;
    CRunLog* log;
    int base;
    std::vector<CTestJob*> jobs;
  };
  std::vector<Adder> adders;
  // Each adder gets its own block of ids: 0 to 1499, 1500 to 2999 and 3000 to 4499. Dividing an id
  // by 1500 gives the adder and the remainder gives the job's place in its sequence.
  for (int t = 0; t < kThreads; ++t) adders.push_back(Adder{holder.pool, &log, t * kPerThread, {}});
  std::vector<ThreadHandle_t> threads;
  for (Adder& a : adders) {
    threads.push_back(CreateSimpleThread(
        [](void* p) -> unsigned {
          auto* a = static_cast<Adder*>(p);
          for (int i = 0; i < kPerThread; ++i) {
            a->jobs.push_back(new CTestJob(P::Normal, a->base + i, a->log));
            a->pool->AddJob(a->jobs.back());
          }
          return 0;
        },
        &a));
    ASSERT_NE(threads.back(), nullptr);
  }
  ASSERT_EQ(ThreadWaitForObjects(kThreads, threads.data(), true, TT_INFINITE), 0);
  for (ThreadHandle_t t : threads) ReleaseThreadHandle(t);
  EXPECT_EQ(holder.pool->NumPendingJobs(), kThreads * kPerThread);

  // Raised (in the inbox or queued by then), the last job of an adder runs first.
  CTestJob* last = adders[0].jobs.back();
  // Adder 0 has base 0, so the id of its last job is 1499.
  const int lastId = kPerThread - 1;
  holder.pool->ChangePriority(last, P::High);
  CTestJob* first = new CTestJob(P::Low, -1, &log);
  ASSERT_TRUE(holder.pool->AddJob(first));  // in the inbox: taken by the caller below
  // By now last is High and the other added jobs are Normal, so the filter matches first alone,
  // and 4500 jobs stay for the worker.
  EXPECT_EQ(holder.pool->ExecuteToPriority(P::Low, [](CJob* job) { return job->GetPriority() == P::Low; }), 1);
  EXPECT_EQ(first->runs, 1);
  EXPECT_EQ(holder.pool->ResumeExecution(), 1);
  for (Adder& a : adders)
    for (CTestJob* job : a.jobs) ASSERT_TRUE(job->WaitForFinish(TT_INFINITE));

  const std::vector<int> ids = log.Ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread + 1));
  EXPECT_EQ(ids[0], -1);
  EXPECT_EQ(ids[1], lastId);
  // Holds the place expected next from each adder. The loop starts at index 2, past the two jobs
  // that jumped ahead. One of these was adder 0's job 1499, so its sequence ends at 1498 and
  // next[0] at 1499, while the others reach 1500.
  std::vector<int> next(kThreads, 0);
  for (size_t i = 2; i < ids.size(); ++i) {
    const int t = ids[i] / kPerThread;
    ASSERT_EQ(ids[i] % kPerThread, next[t]) << "adder " << t << " out of order at " << i;
    next[t] = ids[i] % kPerThread + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], t == 0 ? kPerThread - 1 : kPerThread);
  ASSERT_TRUE(holder.pool->Stop(-1));
  first->Release();
  for (Adder& a : adders)
    for (CTestJob* job : a.jobs) {
      EXPECT_EQ(job->runs, 1);
      EXPECT_EQ(job->GetRefCount(), 1);
      job->Release();
    }

  // Jobs still in the inbox are aborted by AbortAll.
  CTestJob* queued = new CTestJob(P::Normal);
  // The pool has been stopped and has no workers, yet it still takes suspends, jobs and aborts.
  EXPECT_EQ(holder.pool->SuspendExecution(), 0);
  ASSERT_TRUE(holder.pool->AddJob(queued));
  EXPECT_EQ(holder.pool->AbortAll(), 1);
  EXPECT_EQ(queued->GetStatus(), FsJobStatus::Aborted);
  EXPECT_EQ(queued->GetRefCount(), 1);
  queued->Release();
}

TEST(SharedPoolThreaded, RunsACallableOnAWorker) {
  ASSERT_NE(g_pThreadPool, nullptr);
  CThreadEvent done(true);
  std::atomic<ThreadId_t> ranOn{0};
  std::atomic<bool> inMain{true};
  // The lambda refers to locals of the test, so it sets done last and the test waits for it before
  // reading them or returning.
  ASSERT_TRUE(g_pThreadPool->QueueCall([&] {
    ranOn = ThreadGetCurrentId();
    inMain = ThreadInMainThread();
    done.Set();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_NE(ranOn, ThreadGetCurrentId());
  EXPECT_FALSE(inMain);
  EXPECT_EQ(g_pThreadPool->NumThreads(), 2);
  g_pThreadPool->Yield(0);
}

// Sets an event when the last copy is destroyed.
struct SignalOnDestroy {
  explicit SignalOnDestroy(CThreadEvent* e) : event(e) {}
  // Clears the source's pointer so that only the final owner signals. Otherwise a moved-from
  // temporary destroyed inside QueueCall would set the event before the call had run.
  SignalOnDestroy(SignalOnDestroy&& other) noexcept : event(other.event) { other.event = nullptr; }
  SignalOnDestroy(const SignalOnDestroy&) = delete;
  ~SignalOnDestroy() {
    if (event) event->Set();
  }
  CThreadEvent* event;
};

TEST(SharedPoolThreaded, AQueuedCallOwnsItsCapturesUntilTheJobIsDropped) {
  CThreadEvent ran(true), destroyed(true);
  std::atomic<bool> destroyedBeforeRun{true};
  ASSERT_TRUE(g_pThreadPool->QueueCall(
      [guard = SignalOnDestroy(&destroyed), &ran, &destroyed, &destroyedBeforeRun] {
        // Checked from within the call, when the captures must still be alive.
        destroyedBeforeRun = destroyed.Check();
        ran.Set();
      },
      FsJobPriority::High));
  ASSERT_TRUE(ran.Wait());
  // The closure is destroyed some time after ran is set and on another thread, so the test has to
  // wait for the event instead of checking it once.
  ASSERT_TRUE(destroyed.Wait());
  EXPECT_FALSE(destroyedBeforeRun);
}

}  // namespace
