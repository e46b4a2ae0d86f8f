// Jobs queued from several threads while a load runs: every job completes once,
// on the servicing thread, with its bytes.
#include <thread>
#include <vector>

#include "loader_test_util.h"

using namespace loader_test;

namespace {

TEST_F(LoaderTest, ThreadedJobsQueuedFromSeveralThreadsCompleteOnTheServicingThread) {
  constexpr int kThreads = 4, kJobsEach = 150;
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  // A job that queues itself again from its callback until the threads are done keeps the
  // load open meanwhile. It stops only once the servicing loop below has seen them done
  // (callbacks run on the servicing thread), so no service call in the loop can end the load.
  static std::atomic<bool> threadsDone;
  static std::atomic<bool> keeperStops;
  threadsDone = false;
  keeperStops = false;
  static LoaderJobRequest_t keeper;
  keeper = LoaderJobRequest_t{};
  keeper.fileName = "materials/a.qmt";
  keeper.pathId = "GAME";
  keeper.priority = LOADERPRIORITY_BEFOREPLAY;
  keeper.callback = [](void*, void*, const void*, int32_t, LoaderError_t) {
    if (!keeperStops.load()) TheQueuedLoader().QueueFileJob(&keeper);
  };
  ASSERT_TRUE(m_loader.QueueFileJob(&keeper));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  const char* names[] = {"materials/a.qmt", "materials/b.qmt", "models/d.mdl", "sound/e.wav"};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobsEach; ++i) {
        LoaderJobRequest_t job =
            Job(names[(t + i) % 4], static_cast<LoaderPriority>(i % 3), names[(t + i) % 4], (i % 5) * 10, 50);
        if (!m_loader.QueueFileJob(&job)) refused.fetch_add(1);
      }
    });
  // Service while the others queue.
  std::thread joiner([&] {
    for (auto& th : threads) th.join();
    threadsDone = true;
  });
  while (!threadsDone.load()) {
    EXPECT_FALSE(m_loader.ServiceLoad());
    std::this_thread::yield();
  }
  keeperStops = true;
  joiner.join();
  ASSERT_TRUE(ServiceUntilDone());
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(m_completions.size(), static_cast<size_t>(kThreads * kJobsEach));
  for (const Completion& c : m_completions) {
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    EXPECT_EQ(c.error, LOADERERROR_NONE) << c.tag;
    EXPECT_EQ(c.bytes, 50);
    EXPECT_EQ(Content(c.tag).find(c.data) != std::string::npos, true) << c.tag;
  }
}

}  // namespace
