// Jobs queued and calls posted from several threads while a load runs: every job
// completes once, on the servicing thread, with its bytes; posted calls run there in
// the order each thread posted them. The loader's lock-free stacks under many pushers.
#include <algorithm>
#include <thread>
#include <vector>

#include "loader/loaderjob.h"

#include "loader_test_util.h"

using namespace loader_test;

namespace {

// A job that queues itself again from its callback until stopped: it keeps a load
// open while other threads queue jobs or post calls.
struct LoadKeeper {
  static inline std::atomic<bool> stops{false};
  static inline LoaderJobRequest_t request;
  static bool Start(IQueuedLoader& loader) {
    stops = false;
    request = LoaderJobRequest_t{};
    request.fileName = "materials/a.qmt";
    request.pathId = "GAME";
    request.priority = LOADERPRIORITY_BEFOREPLAY;
    request.callback = [](void*, void*, const void*, int32_t, LoaderError_t) {
      if (!stops.load()) TheQueuedLoader().QueueFileJob(&request);
    };
    return loader.QueueFileJob(&request);
  }
  static void Stop() { stops = true; }
};

TEST_F(LoaderTest, ThreadedJobsQueuedFromSeveralThreadsCompleteOnTheServicingThread) {
  constexpr int kThreads = 4, kJobsEach = 150;
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  // The keeper stops only once the servicing loop below has seen the threads done
  // (callbacks run on the servicing thread), so no service call in the loop can end the load.
  static std::atomic<bool> threadsDone;
  threadsDone = false;
  ASSERT_TRUE(LoadKeeper::Start(m_loader));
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
  LoadKeeper::Stop();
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

TEST_F(LoaderTest, ThreadedPostedCallsRunOnceEachInTheirThreadsOrder) {
  constexpr int kThreads = 4, kCallsEach = 500;
  m_loader.StartLoad("", nullptr, nullptr, nullptr);
  // Runs on the servicing thread only, so the record needs no lock.
  struct Seen {
    std::vector<int> next = std::vector<int>(kThreads, 0);
    int outOfOrder = 0;
    int elsewhere = 0;
    std::thread::id servicing = std::this_thread::get_id();
  } seen;
  std::atomic<int> posting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i)
        m_loader.PostMainThreadCall(CreateFunctor(
            [](Seen* s, int thread, int index, int) {
              if (s->next[thread] != index) ++s->outOfOrder;
              s->next[thread] = index + 1;
              if (std::this_thread::get_id() != s->servicing) ++s->elsewhere;
            },
            &seen, t, i, 0));
      posting.fetch_sub(1);
    });
  // The keeper holds the load open until the servicing loop has seen every thread done posting.
  ASSERT_TRUE(LoadKeeper::Start(m_loader));
  while (posting.load() > 0) {
    EXPECT_FALSE(m_loader.ServiceLoad());
    std::this_thread::yield();
  }
  LoadKeeper::Stop();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(ServiceUntilDone());
  EXPECT_EQ(seen.outOfOrder, 0);
  EXPECT_EQ(seen.elsewhere, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen.next[t], kCallsEach) << t;
}

// Nodes and spent buffers pushed from several threads while another takes: each is
// taken exactly once.
TEST(LoaderStacks, ThreadedPushesAreEachTakenOnce) {
  constexpr int kThreads = 4, kEach = 2000;
  CFileJobStack jobs;
  CSpentBufferStack buffers;
  std::vector<FileJob_t> records(kThreads * kEach);
  std::vector<std::vector<char>> blocks(kThreads * kEach, std::vector<char>(16));
  std::atomic<int> pushing{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
        jobs.Push(&records[i]);
        buffers.Push(blocks[i].data());
      }
      pushing.fetch_sub(1);
    });
  std::vector<FileJob_t*> takenJobs;
  std::vector<void*> takenBuffers;
  const auto take = [&] {
    for (FileJob_t* job = jobs.TakeAll(); job; job = job->next) takenJobs.push_back(job);
    for (void* b = buffers.TakeAll(); b; b = CSpentBufferStack::Next(b)) takenBuffers.push_back(b);
  };
  while (pushing.load() > 0) take();
  for (auto& th : threads) th.join();
  take();
  EXPECT_TRUE(jobs.Empty());
  EXPECT_EQ(buffers.TakeAll(), nullptr);
  ASSERT_EQ(takenJobs.size(), records.size());
  ASSERT_EQ(takenBuffers.size(), blocks.size());
  std::sort(takenJobs.begin(), takenJobs.end());
  std::sort(takenBuffers.begin(), takenBuffers.end());
  EXPECT_EQ(std::adjacent_find(takenJobs.begin(), takenJobs.end()), takenJobs.end());
  EXPECT_EQ(std::adjacent_find(takenBuffers.begin(), takenBuffers.end()), takenBuffers.end());
}

}  // namespace
