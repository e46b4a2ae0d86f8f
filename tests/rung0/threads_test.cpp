/*
 * Exercises thread creation, joining, exit codes, events, waits on several threads and per-thread
 * priorities with running threads. Thread bodies report back through their exit codes, which are
 * compared after a successful join. A handle stays usable once its thread has ended, so the tests
 * query it first and release it last.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "rung0/threadtools.h"

namespace {

TEST(ThreadsThreaded, EventWakesAWaitingThread) {
  // The thread body captures nothing; it can reach the event and the flag because both are static.
  static CThreadEvent event(false);
  static std::atomic<int> woke{0};
  ThreadHandle_t t = CreateSimpleThread(
      [](void*) -> unsigned {
        // The bounded wait makes a lost wake-up show as woke staying 0 instead of hanging the
        // join.
        if (event.Wait(5000)) woke = 1;
        return 7;
      },
      nullptr);
  ASSERT_NE(t, nullptr);
  event.Set();
  ASSERT_TRUE(ThreadJoin(t));
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(ThreadGetExitCode(t), 7u);
  ReleaseThreadHandle(t);
}

}  // namespace

namespace {

CThreadEvent g_release(true);

unsigned BlockUntilReleased(void*) {
  g_release.Wait();
  return 3;
}

TEST(ThreadsThreaded, WaitForObjectsTimesOutWith258AndReportsWhichEnded) {
  // Clears a signal left by an earlier run in the same process, which would let the blocked thread
  // end before the timeouts are checked.
  g_release.Reset();
  ThreadHandle_t blocked = CreateSimpleThread(&BlockUntilReleased, nullptr);
  ThreadHandle_t quick = CreateSimpleThread([](void*) -> unsigned { return 5; }, nullptr);
  ASSERT_NE(blocked, nullptr);
  ASSERT_NE(quick, nullptr);
  // Joining quick first fixes the state for the waits below: index 1 has ended, index 0 has not.
  ASSERT_TRUE(ThreadJoin(quick));
  ThreadHandle_t both[2] = {blocked, quick};

  EXPECT_EQ(ThreadWaitForObjects(1, &blocked, false, 0), TW_TIMEOUT);
  EXPECT_EQ(ThreadWaitForObjects(1, &blocked, true, 20), TW_TIMEOUT);
  EXPECT_EQ(ThreadWaitForObjects(2, both, true, 0), TW_TIMEOUT);
  EXPECT_EQ(ThreadWaitForObjects(2, both, false, TT_INFINITE), 1);  // the ended one
  EXPECT_FALSE(ThreadJoin(blocked, 0));
  EXPECT_EQ(ThreadGetExitCode(blocked), 0u);  // still running

  g_release.Set();
  EXPECT_EQ(ThreadWaitForObjects(2, both, true, TT_INFINITE), 0);
  EXPECT_TRUE(ThreadJoin(blocked, 0));
  EXPECT_TRUE(ThreadJoin(blocked));  // joining again is harmless
  EXPECT_EQ(ThreadGetExitCode(blocked), 3u);
  EXPECT_EQ(ThreadGetExitCode(quick), 5u);
  ReleaseThreadHandle(blocked);
  ReleaseThreadHandle(quick);
}

TEST(Threads, WaitForObjectsRejectsBadArguments) {
  ThreadHandle_t none = nullptr;
  EXPECT_EQ(ThreadWaitForObjects(0, &none, true, 0), TW_FAILED);
  EXPECT_EQ(ThreadWaitForObjects(1, nullptr, true, 0), TW_FAILED);
  EXPECT_EQ(ThreadWaitForObjects(1, &none, false, 0), TW_FAILED);
  EXPECT_EQ(CreateSimpleThread(nullptr, nullptr), nullptr);
  EXPECT_FALSE(ThreadJoin(nullptr));
}

TEST(ThreadsThreaded, OnlyTheMainThreadIsTheMainThread) {
  EXPECT_TRUE(ThreadInMainThread());
  ThreadHandle_t t = CreateSimpleThread([](void*) -> unsigned { return ThreadInMainThread() ? 1 : 2; }, nullptr);
  ASSERT_TRUE(ThreadJoin(t));
  EXPECT_EQ(ThreadGetExitCode(t), 2u);
  ReleaseThreadHandle(t);
}

TEST(ThreadsThreaded, PrioritiesAreKeptPerThreadWithinTheScale) {
  int saved = ThreadGetPriority();
  ThreadHandle_t t = CreateSimpleThread(
      [](void*) -> unsigned {
        // Adding 10 keeps the scale of -2 to 2 positive in an unsigned exit code, and the factor
        // 100 packs both readings into it: 0 and 2 give 10 * 100 + 12 = 1012.
        unsigned start = static_cast<unsigned>(ThreadGetPriority() + 10);
        ThreadSetPriority(nullptr, 2);
        return start * 100 + static_cast<unsigned>(ThreadGetPriority() + 10);
      },
      nullptr);
  ASSERT_TRUE(ThreadJoin(t));
  EXPECT_EQ(ThreadGetExitCode(t), 10u * 100 + 12u);  // started at 0, then 2
  EXPECT_EQ(ThreadGetPriority(t), 2);
  EXPECT_TRUE(ThreadSetPriority(t, -2));
  EXPECT_EQ(ThreadGetPriority(t), -2);
  ReleaseThreadHandle(t);
  EXPECT_FALSE(ThreadSetPriority(nullptr, 3));
  EXPECT_FALSE(ThreadSetPriority(nullptr, -3));
  EXPECT_EQ(ThreadGetPriority(), saved);  // another thread's changes stay there
}

}  // namespace
