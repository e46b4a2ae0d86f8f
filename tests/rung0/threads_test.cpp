#include <gtest/gtest.h>

#include <atomic>

#include "rung0/threadtools.h"

namespace {

TEST(ThreadsThreaded, EventWakesAWaitingThread) {
  static CThreadEvent event(false);
  static std::atomic<int> woke{0};
  ThreadHandle_t t = CreateSimpleThread(
      [](void*) -> unsigned {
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
