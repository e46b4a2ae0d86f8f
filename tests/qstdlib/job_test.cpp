/*
 * Checks the life of a job from creation through running or aborting to its final status, together
 * with its reference count. A CTestJob counts its runs, aborts and cleanups, and the tests compare
 * these counts with the status that Execute, Abort and WaitForFinish report. The common rule is
 * that a job reaches one final status and later calls return it without doing the work again. The
 * threaded tests start Execute on a second thread and check that other callers wait for that
 * result.
 */
#include <gtest/gtest.h>

#include <string>

#include "qstdlib/jobthread.h"
#include "testjob.h"

namespace {

TEST(Job, StartsNotStartedWithOneReferenceAndItsPriority) {
  // A bare pointer, because the test counts references by hand and the last Release destroys the
  // object. The destroyed flag is a local of the test, so it can still be read afterwards.
  auto* job = new CTestJob(FsJobPriority::High);
  EXPECT_EQ(job->GetStatus(), FsJobStatus::NotStarted);
  EXPECT_EQ(job->GetPriority(), FsJobPriority::High);
  EXPECT_EQ(job->GetRefCount(), 1);
  EXPECT_FALSE(job->IsFinished());
  // A timeout of 0 only polls, so a job that nobody runs gives false at once.
  EXPECT_FALSE(job->WaitForFinish(0));
  std::atomic<bool> destroyed{false};
  job->destroyed = &destroyed;
  EXPECT_EQ(job->AddRef(), 2);
  EXPECT_EQ(job->Release(), 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(job->Release(), 0);
  EXPECT_TRUE(destroyed);
}

// The numbers are checked as well as the names, so renumbering an enumerator fails here. Done,
// Aborted and the negative statuses count as finished; Pending, Running and NotStarted do not.
TEST(Job, StatusValuesAndFinishedStatuses) {
  struct Case {
    FsJobStatus status;
    int value;
    bool finished;
  } cases[] = {
      {FsJobStatus::Done, 0, true},        {FsJobStatus::Pending, 1, false},
      {FsJobStatus::Running, 2, false},    {FsJobStatus::Aborted, 3, true},
      {FsJobStatus::NotStarted, 4, false}, {FsJobStatus::Failed, -1, true},
      {FsJobStatus::ReadNothing, -4, true}, {FsJobStatus::Invalid, -5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.value);
    EXPECT_EQ(IsJobFinished(c.status), c.finished) << c.value;
  }
  EXPECT_EQ(static_cast<int>(FsJobPriority::Low), 0);
  EXPECT_EQ(static_cast<int>(FsJobPriority::Normal), 1);
  EXPECT_EQ(static_cast<int>(FsJobPriority::High), 2);
}

TEST(Job, DescriptionDefaultsToJobAndKeeps31Characters) {
  CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
  EXPECT_STREQ(job->Describe(), "Job");
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"read maps\\town.bsp", "read maps\\town.bsp"},
      {"", "Job"},
      {nullptr, "Job"},
      {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
  };
  // One job is used for all cases, so the empty and null texts also have to replace the
  // description set before them. The 40-character text is cut to its first 31.
  for (const Case& c : cases) {
    job->SetDescription(c.text);
    EXPECT_EQ(job->Describe(), c.expected);
  }
}

TEST(Job, ExecuteRunsOnceAndReturnsTheStoredStatus) {
  for (FsJobStatus result : {FsJobStatus::Done, FsJobStatus::Failed, FsJobStatus::ReadNothing}) {
    CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
    job->result = result;
    // Starts as a value the body would not see, so a body that never ran fails the Running check
    // below.
    FsJobStatus seenInside = FsJobStatus::Invalid;
    job->body = [&] { seenInside = job->GetStatus(); };
    EXPECT_EQ(job->Execute(), result);
    // The second call returns the stored status; runs and cleanups stay at 1.
    EXPECT_EQ(job->Execute(), result);
    EXPECT_EQ(seenInside, FsJobStatus::Running);
    EXPECT_EQ(job->runs, 1);
    EXPECT_EQ(job->cleanups, 1);
    EXPECT_EQ(job->GetStatus(), result);
    EXPECT_TRUE(job->WaitForFinish(0));
    EXPECT_EQ(job->GetRefCount(), 1);  // Execute's own reference is gone
  }
}

TEST(Job, AbortBeforeRunEndsInTheDoAbortStatusAndCleansUpOnlyWithDiscard) {
  struct Case {
    bool discard;
    FsJobStatus abortResult;
    int cleanups;
  } cases[] = {
      {true, FsJobStatus::Aborted, 1},
      {false, FsJobStatus::Aborted, 0},
      {true, FsJobStatus::Failed, 1},
  };
  for (const Case& c : cases) {
    CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
    job->abortResult = c.abortResult;
    // The job takes whatever status its abort step returns, so an abort can also end in Failed.
    // Cleanup depends on the discard flag alone.
    EXPECT_EQ(job->Abort(c.discard), c.abortResult);
    EXPECT_EQ(job->cleanups, c.cleanups);
    EXPECT_TRUE(job->WaitForFinish(0));
    EXPECT_EQ(job->Execute(), c.abortResult);  // never runs afterwards
    // A repeated abort returns the final status without a second abort step, which keeps aborts at
    // 1.
    EXPECT_EQ(job->Abort(c.discard), c.abortResult);
    EXPECT_EQ(job->runs, 0);
    EXPECT_EQ(job->aborts, 1);
  }
}

TEST(Job, AbortOfAFinishedJobReturnsItsFinalStatus) {
  CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
  job->result = FsJobStatus::Failed;
  EXPECT_EQ(job->Execute(), FsJobStatus::Failed);
  // Aborting comes too late here: the abort step is not run, and the single cleanup is the one
  // from Execute.
  EXPECT_EQ(job->Abort(true), FsJobStatus::Failed);
  EXPECT_EQ(job->aborts, 0);
  EXPECT_EQ(job->cleanups, 1);
}

TEST(Job, AHandlerOwnedRunningJobIsNeitherRunNorAborted) {
  CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
  // Marks the job Running although no thread is inside Execute. Abort and Execute must then return
  // Running at once; waiting for an end would hang this single-threaded test.
  job->SetStatus(FsJobStatus::Running);
  EXPECT_FALSE(job->WaitForFinish(0));
  EXPECT_EQ(job->Abort(true), FsJobStatus::Running);
  EXPECT_EQ(job->Execute(), FsJobStatus::Running);
  EXPECT_EQ(job->runs + job->aborts, 0);
  job->SetStatus(FsJobStatus::ReadNothing);  // the handler completes it
  EXPECT_TRUE(job->WaitForFinish(0));
  EXPECT_EQ(job->Execute(), FsJobStatus::ReadNothing);
}

TEST(Job, AJobThatDropsTheLastOutsideReferenceWhileRunningSurvivesItsRun) {
  std::atomic<bool> destroyed{false};
  auto* job = new CTestJob;
  job->destroyed = &destroyed;
  // The body captures the bare pointer, since a counted one would keep the job alive and defeat
  // the test.
  job->body = [job, &destroyed] {
    job->Release();  // the creator's reference
    EXPECT_FALSE(destroyed);
  };
  // The job is gone when this call returns, so only the local flag may be read after it.
  EXPECT_EQ(job->Execute(), FsJobStatus::Done);  // Execute's reference was the last one
  EXPECT_TRUE(destroyed);
}

struct WaitArgs {
  CTestJob* job;
  bool abort;
  // Both results start as Invalid, so a thread that never stored its answer is noticed.
  FsJobStatus result = FsJobStatus::Invalid;
  FsJobStatus statusAfter = FsJobStatus::Invalid;
};

unsigned ExecuteOrAbort(void* p) {
  auto* a = static_cast<WaitArgs*>(p);
  a->result = a->abort ? a->job->Abort(true) : a->job->Execute();
  a->statusAfter = a->job->GetStatus();
  return 0;
}

unsigned ExecuteJob(void* p) {
  // The pointer was turned into void* from a CTestJob*, so this cast relies on the CJob base lying
  // at the start of the object.
  static_cast<CJob*>(p)->Execute();
  return 0;
}

TEST(JobThreaded, ExecuteOrAbortOnARunningJobWaitsForItsFinalStatus) {
  for (bool abort : {false, true}) {
    CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
    CThreadEvent started(true), release(true);
    job->result = FsJobStatus::ReadNothing;
    job->body = [&] {
      started.Set();
      release.Wait();
    };
    ThreadHandle_t runner = CreateSimpleThread(&ExecuteJob, job.Get());
    ASSERT_NE(runner, nullptr);
    // Guarantees that the job is Running before the second thread touches it; otherwise that
    // thread could run or abort the job itself.
    ASSERT_TRUE(started.Wait());
    WaitArgs args{job.Get(), abort};
    ThreadHandle_t second = CreateSimpleThread(&ExecuteOrAbort, &args);
    ASSERT_NE(second, nullptr);
    // The second thread may call in before or after the job ends. Both orders must give the same
    // final status, so no further synchronisation is needed.
    release.Set();
    // Both threads use locals of this loop pass, so they must be joined before it ends.
    ASSERT_TRUE(ThreadJoin(second));
    ASSERT_TRUE(ThreadJoin(runner));
    ReleaseThreadHandle(second);
    ReleaseThreadHandle(runner);
    EXPECT_EQ(args.result, FsJobStatus::ReadNothing);
    EXPECT_EQ(args.statusAfter, FsJobStatus::ReadNothing);
    EXPECT_EQ(job->runs, 1);
    EXPECT_EQ(job->aborts, 0);
  }
}

TEST(JobThreaded, WaitForFinishWakesWhenAnotherThreadRunsTheJob) {
  CRefPtr<CTestJob> job = CRefPtr<CTestJob>::Attach(new CTestJob);
  ThreadHandle_t runner = CreateSimpleThread(&ExecuteJob, job.Get());
  ASSERT_NE(runner, nullptr);
  EXPECT_TRUE(job->WaitForFinish(TT_INFINITE));
  EXPECT_EQ(job->GetStatus(), FsJobStatus::Done);
  // WaitForFinish can return while the runner is still on its way out of Execute, so the thread is
  // joined before the job's reference is dropped.
  ASSERT_TRUE(ThreadJoin(runner));
  ReleaseThreadHandle(runner);
}

}  // namespace
