// The request API under contention: several threads submit, cancel,
// reprioritise and complete reads while four workers run them.
#include <atomic>
#include <climits>
#include <random>
#include <thread>

#include "async_test_util.h"
#include "common/test_files.h"
#include "rung0/memalloc.h"

namespace {

using test_files::PatternBytes;

// Stresses the request API with several submitting threads against four I/O workers and checks
// that callbacks match the final states. The fixture writes the files and keeps their contents in
// memory. In the first two tests a request carries an Expected slot as its context, and
// CheckingCallback compares the delivered bytes there, while the buffer is valid. Those slots must
// outlive the jobs, so controls are waited on before the slots are read. The last test counts
// callbacks while reads and writes are cancelled, suspended and resumed around it.
constexpr int kFiles = 4;
constexpr int kFileSize = 64 * 1024;

class AsyncThreadedTest : public AsyncTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp brings up the module; TearDown goes the other way round and resets
    // the count after the module is down.
    ThreadPoolSetIoWorkerCount(4);
    AsyncTest::SetUp();
    for (int i = 0; i < kFiles; ++i) {
      m_contents[i] = PatternBytes(kFileSize, static_cast<unsigned>(i + 1));
      WriteFile(Name(i), m_contents[i]);
    }
  }
  void TearDown() override {
    AsyncTest::TearDown();
    ThreadPoolSetIoWorkerCount(0);
  }
  static std::string Name(int i) { return "data/file" + std::to_string(i) + ".bin"; }

  // Filled before a test starts its threads and only read afterwards, so threads and callbacks
  // share it without a lock.
  std::string m_contents[kFiles];
};

// One request's expectations and what its callback saw.
struct Expected {
  const std::string* content = nullptr;
  int offset = 0;
  int bytes = 0;
  std::atomic<int> calls{0};
  // Set on a mismatch and never cleared, so a later good callback cannot hide an earlier bad one.
  std::atomic<bool> wrong{false};
};

// The status and length tests come first and short-circuit, so memcmp runs only for a finished
// read of exactly the expected length.
void CheckingCallback(const FileAsyncRequest_t* request, int bytesRead, FsJobStatus status) {
  auto* e = static_cast<Expected*>(request->context);
  e->calls.fetch_add(1);
  if (status != FsJobStatus::Done || bytesRead != e->bytes ||
      memcmp(request->data, e->content->data() + e->offset, static_cast<size_t>(bytesRead)) != 0)
    e->wrong = true;
}

TEST_F(AsyncThreadedTest, SubmitCancelReprioritiseAndCompleteFromSeveralThreads) {
  constexpr int kThreads = 4, kPerThread = 150;
  // Sized once and never grown: requests hold pointers to the elements, and the atomics in
  // Expected cannot be copied or moved.
  std::vector<Expected> expected(kThreads * kPerThread);
  std::vector<FsAsyncControl_t> controls(expected.size(), nullptr);
  std::vector<std::string> names;
  // Requests take raw name pointers, so the strings are built up front and outlive all the
  // threads.
  for (int i = 0; i < kFiles; ++i) names.push_back(Name(i));

  auto submitter = [&](int t) {
    // A fixed seed per thread repeats the same choices on each run, although the interleaving of
    // threads still varies.
    std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
    for (int k = 0; k < kPerThread; ++k) {
      // Each thread owns a block of 150 slots, so the vectors need no lock: thread 2 at k = 10
      // uses slot 310.
      const int index = t * kPerThread + k;
      Expected& e = expected[index];
      const int file = static_cast<int>(rng() % kFiles);
      e.content = &m_contents[file];
      e.offset = static_cast<int>(rng() % (kFileSize - 1));
      // The count is at least 1, since 0 would mean "to the end", and never passes the end: offset
      // 65534 leaves 2 bytes, so 1 or 2 are asked for. A finished read must therefore deliver
      // exactly this many.
      e.bytes = 1 + static_cast<int>(rng() % std::min(4096, kFileSize - e.offset));
      FileAsyncRequest_t request;
      request.fileName = names[file].c_str();
      request.offset = e.offset;
      request.bytes = e.bytes;
      request.callback = &CheckingCallback;
      request.context = &e;
      request.priority = static_cast<int>(rng() % 3) - 1;
      request.pathId = "GAME";
      if (rng() % 2) {  // the caller's buffer, handed over
        request.data = g_pMemAlloc->Alloc(static_cast<size_t>(e.bytes));
        request.flags = AsyncFlag_FreeCallerBuffer;
      }
      ASSERT_EQ(m_fs->AsyncQueueReads(&request, 1, &controls[index]), 0);
      // One random value in four each cancels, reprioritises, completes or leaves the job alone,
      // while workers may already be running it.
      switch (rng() % 4) {
        case 0: m_fs->AsyncCancel(controls[index]); break;
        case 1: m_fs->AsyncChangePriority(controls[index], static_cast<int>(rng() % 3) - 1); break;
        case 2: m_fs->AsyncComplete(controls[index], rng() % 2 == 0); break;
        default: break;
      }
      if (k % 50 == 25) m_fs->AsyncCompleteAll(0);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(submitter, t);
  for (auto& th : threads) th.join();
  m_fs->AsyncCompleteAll(INT_MIN);

  int done = 0, aborted = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Waiting on each control also covers jobs a worker still had in hand, so the slot can be
    // checked afterwards. A cancelled read must have made no callback, a finished one exactly one.
    const int status = m_fs->AsyncComplete(controls[i], true);
    ASSERT_TRUE(status == 0 || status == 3) << i << " " << status;
    EXPECT_EQ(expected[i].calls.load(), status == 0 ? 1 : 0) << i;
    EXPECT_FALSE(expected[i].wrong.load()) << i;
    (status == 0 ? done : aborted)++;
    m_fs->AsyncReleaseControl(controls[i]);
  }
  // Both outcomes must occur, or the run did not exercise cancelling against completing.
  EXPECT_GT(done, 0);
  EXPECT_GT(aborted, 0);
}

TEST_F(AsyncThreadedTest, ReadsThroughOneHeldFileFromSeveralThreadsGetTheirOwnBytes) {
  FsHeldFileHandle_t held = FS_INVALID_HELD_FILE;
  ASSERT_EQ(m_fs->AsyncBeginRead(Name(0).c_str(), &held), 0);
  ASSERT_NE(held, FS_INVALID_HELD_FILE);
  constexpr int kThreads = 4, kPerThread = 100;
  std::vector<Expected> expected(kThreads * kPerThread);
  const std::string name = Name(0);
  auto reader = [&](int t) {
    std::vector<FsAsyncControl_t> mine;
    for (int k = 0; k < kPerThread; ++k) {
      Expected& e = expected[t * kPerThread + k];
      e.content = &m_contents[0];
      // Offsets stay below 65024, so 512 bytes always fit. For t = 3 and k = 99 the sum 84444
      // wraps to 19420.
      e.offset = (t * 7919 + k * 613) % (kFileSize - 512);
      e.bytes = 512;
      FileAsyncRequest_t request;
      request.fileName = name.c_str();
      request.offset = e.offset;
      request.bytes = e.bytes;
      request.callback = &CheckingCallback;
      request.context = &e;
      request.heldFile = held;
      // Every third read runs on the submitting thread and competes with the workers for the one
      // shared handle. If another read moved its position in between, the wrong bytes would
      // arrive.
      request.flags = k % 3 == 0 ? static_cast<uint32_t>(AsyncFlag_Synchronous) : 0u;
      FsAsyncControl_t control = nullptr;
      ASSERT_EQ(m_fs->AsyncQueueReads(&request, 1, &control), 0);
      mine.push_back(control);
    }
    for (FsAsyncControl_t c : mine) {
      EXPECT_EQ(m_fs->AsyncComplete(c, true), 0);
      m_fs->AsyncReleaseControl(c);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(reader, t);
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].calls.load(), 1) << i;
    EXPECT_FALSE(expected[i].wrong.load()) << i;
  }
  EXPECT_EQ(m_fs->AsyncEndRead(held), 0);
}

// Cancel-all and suspend/resume from one thread while others keep submitting.
TEST_F(AsyncThreadedTest, CancelAllAndSuspendWhileOthersSubmit) {
  std::atomic<int> callbacks{0}, submitted{0};
  static std::atomic<int>* s_callbacks;
  // The callback lambda captures nothing and reaches the counter through this static, which must
  // be set before the threads start.
  s_callbacks = &callbacks;
  const std::string name = Name(1);
  auto submitter = [&] {
    for (int k = 0; k < 400; ++k) {
      FileAsyncRequest_t request;
      request.fileName = name.c_str();
      request.bytes = 256;
      request.pathId = "GAME";
      request.callback = [](const FileAsyncRequest_t*, int, FsJobStatus) { s_callbacks->fetch_add(1); };
      m_fs->AsyncQueueReads(&request, 1, nullptr);
      m_fs->AsyncWriteData(Path("w.bin").c_str(), "abc", 3, false, true, nullptr);
      submitted.fetch_add(1);
    }
  };
  std::thread a(submitter), b(submitter);
  // Two threads of 400 rounds make 800, so the loop disturbs the queue until the last submission
  // is counted.
  while (submitted.load() < 800) {
    EXPECT_EQ(m_fs->AsyncCancelAll(), 0);
    EXPECT_TRUE(m_fs->AsyncSuspendQueue());
    ThreadSleep(1);
    EXPECT_TRUE(m_fs->AsyncResumeQueue());
    m_fs->AsyncCompleteAllWrites();
  }
  a.join();
  b.join();
  m_fs->AsyncCompleteAll(INT_MIN);  // runs what is still queued; workers may be mid-job
  // Suspending waits for every busy worker, so no callback can touch this
  // frame's counter after the test returns.
  EXPECT_TRUE(m_fs->AsyncSuspendQueue());
  EXPECT_TRUE(m_fs->AsyncResumeQueue());
  EXPECT_GT(submitted.load(), 0);
  // Cancelled reads make no callback and their number depends on timing, so only an upper bound
  // can be checked.
  EXPECT_LE(callbacks.load(), submitted.load());
}

}  // namespace
