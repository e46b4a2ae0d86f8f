/*
 * Exercises events, re-entrant mutexes, reader-writer locks and thread-local slots. The threaded
 * tests pass shared state by pointer to plain thread functions and get results back through
 * atomics or exit codes, and they wait for the threads before reading the results. Events fix the
 * order of steps where a test depends on it. The typed tests run the same checks on two mutex
 * types and two reader-writer lock types.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "rung0/threadtools.h"

namespace {

TEST(ThreadEvent, ManualResetStaysSetUntilReset) {
  CThreadEvent event(true);
  EXPECT_FALSE(event.Check());
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(10));  // times out
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(10));
  EXPECT_TRUE(event.Check());
  EXPECT_TRUE(event.Wait(TT_INFINITE));
  event.Reset();
  EXPECT_FALSE(event.Check());
}

TEST(ThreadEvent, AutomaticResetIsConsumedByOneWait) {
  CThreadEvent event(false);
  EXPECT_FALSE(event.Wait(10));
  event.Set();
  event.Set();  // signals do not add up
  EXPECT_TRUE(event.Wait(10));
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  // A successful Check takes the signal just as a wait does, so the second Check fails.
  EXPECT_TRUE(event.Check());
  EXPECT_FALSE(event.Check());
  event.Set();
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

struct Waiters {
  CThreadEvent* event;
  std::atomic<int> woke{0};
};

unsigned WaitForever(void* p) {
  auto* w = static_cast<Waiters*>(p);
  if (w->event->Wait(TT_INFINITE)) ++w->woke;
  return 0;
}

TEST(ThreadEventThreaded, OneSetOfAManualEventReleasesEveryWaiter) {
  CThreadEvent event(true);
  Waiters w{&event};
  std::vector<ThreadHandle_t> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(CreateSimpleThread(&WaitForever, &w));
    ASSERT_NE(threads.back(), nullptr);
  }
  // Some threads may not have reached their wait yet. The event stays set, so they are let through
  // when they do.
  event.Set();
  EXPECT_EQ(ThreadWaitForObjects(4, threads.data(), true, TT_INFINITE), 0);
  EXPECT_EQ(w.woke, 4);
  for (ThreadHandle_t t : threads) ReleaseThreadHandle(t);
}

TEST(ThreadEventThreaded, EachSetOfAnAutomaticEventReleasesOneWaiter) {
  CThreadEvent event(false);
  Waiters w{&event};
  ThreadHandle_t threads[2] = {CreateSimpleThread(&WaitForever, &w), CreateSimpleThread(&WaitForever, &w)};
  ASSERT_NE(threads[0], nullptr);
  ASSERT_NE(threads[1], nullptr);
  event.Set();
  // Returns the index of a thread that has ended. Either one may get the signal, so 1 - first
  // names the other.
  int first = ThreadWaitForObjects(2, threads, false, TT_INFINITE);
  ASSERT_TRUE(first == 0 || first == 1);
  // The count goes up before the thread returns, so the ended thread's wake is already included.
  EXPECT_EQ(w.woke, 1);
  EXPECT_EQ(ThreadWaitForObjects(1, &threads[1 - first], false, 0), TW_TIMEOUT);  // the other still waits
  event.Set();
  EXPECT_EQ(ThreadWaitForObjects(2, threads, true, TT_INFINITE), 0);
  EXPECT_EQ(w.woke, 2);
  for (ThreadHandle_t t : threads) ReleaseThreadHandle(t);
}

unsigned WaitThenDestroy(void* p) {
  auto* event = static_cast<CThreadEvent*>(p);
  event->Wait();
  delete event;  // the setter must be done with the event once Wait returns
  return 0;
}

TEST(ThreadEventThreaded, AWaiterMayDestroyTheEventAsSoonAsItsWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    // Alternates between manual and automatic events, 100 of each.
    auto* event = new CThreadEvent(i % 2 == 0);
    ThreadHandle_t t = CreateSimpleThread(&WaitThenDestroy, event);
    ASSERT_NE(t, nullptr);
    // The waiter may delete the event while this call is still returning, so Set must not touch it
    // after letting the waiter go, and this thread must not use it again. The 200 rounds give that
    // race many chances to occur.
    event->Set();
    ASSERT_TRUE(ThreadJoin(t));
    ReleaseThreadHandle(t);
  }
}

template <class M>
class ReentrantMutexThreaded : public ::testing::Test {};
using MutexTypes = ::testing::Types<CThreadMutex, CThreadFastMutex>;
TYPED_TEST_SUITE(ReentrantMutexThreaded, MutexTypes);

// Exit code 1 means that the lock was held elsewhere; 2 means that it was taken and given back.
template <class M>
unsigned TryFromOtherThread(void* p) {
  auto* m = static_cast<M*>(p);
  if (!m->TryLock()) return 1;
  m->Unlock();
  return 2;
}

TYPED_TEST(ReentrantMutexThreaded, TheOwnerMayLockAgainAndOthersWaitForTheLastUnlock) {
  TypeParam m;
  m.Lock();
  m.Lock();
  // A TryLock by the owner adds a level like Lock does. With the two calls above this makes three
  // levels; the scoped lock below adds and removes its own, so three unlocks are needed to free
  // the mutex.
  EXPECT_TRUE(m.TryLock());
  {
    CAutoLockT<TypeParam> again(m);
  }
  // The attempt has to come from another thread, since one from the owner would succeed by locking
  // again.
  auto tryOther = [&m] {
    ThreadHandle_t t = CreateSimpleThread(&TryFromOtherThread<TypeParam>, &m);
    EXPECT_TRUE(ThreadJoin(t));
    unsigned code = ThreadGetExitCode(t);
    ReleaseThreadHandle(t);
    return code;
  };
  EXPECT_EQ(tryOther(), 1u);  // held three times
  m.Unlock();
  m.Unlock();
  EXPECT_EQ(tryOther(), 1u);  // still held once
  m.Unlock();
  EXPECT_EQ(tryOther(), 2u);
}

template <class L>
class RWLockThreaded : public ::testing::Test {};
using RWLockTypes = ::testing::Types<CThreadRWLock, CThreadSpinRWLock>;
TYPED_TEST_SUITE(RWLockThreaded, RWLockTypes);

template <class L>
struct RWShared {
  L lock;
  CThreadEvent firstIn{true}, secondIn{true};
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false};
};

template <class L>
unsigned FirstReader(void* p) {
  auto* s = static_cast<RWShared<L>*>(p);
  s->lock.LockForRead();
  s->firstIn.Set();
  // The limit turns a lock that does not admit a second reader into exit code 0 instead of a hang.
  bool both = s->secondIn.Wait(60000);  // the second reader gets in while this one holds the lock
  s->lock.UnlockRead();
  return both ? 1 : 0;
}

template <class L>
unsigned SecondReader(void* p) {
  auto* s = static_cast<RWShared<L>*>(p);
  // Waits until the first reader is inside, so that the two holds really overlap.
  s->firstIn.Wait();
  s->lock.LockForRead();
  s->secondIn.Set();
  s->lock.UnlockRead();
  return 1;
}

TYPED_TEST(RWLockThreaded, ReadersShareTheLock) {
  RWShared<TypeParam> s;
  ThreadHandle_t a = CreateSimpleThread(&FirstReader<TypeParam>, &s);
  ThreadHandle_t b = CreateSimpleThread(&SecondReader<TypeParam>, &s);
  ASSERT_TRUE(ThreadJoin(a));
  ASSERT_TRUE(ThreadJoin(b));
  EXPECT_EQ(ThreadGetExitCode(a), 1u);
  ReleaseThreadHandle(a);
  ReleaseThreadHandle(b);
}

template <class L>
unsigned Mixed(void* p) {
  auto* s = static_cast<RWShared<L>*>(p);
  for (int i = 0; i < 2000; ++i) {
    // One turn in four writes, so each thread makes 500 writes and 1500 reads.
    if (i % 4 == 0) {
      s->lock.LockForWrite();
      // While the write lock is held, no other thread may be between its own add and subtract. An
      // earlier writer count above 0, or a reader count other than 0, therefore shows an overlap.
      if (s->writers.fetch_add(1) != 0 || s->readers.load() != 0) s->overlap = true;
      s->writers.fetch_sub(1);
      s->lock.UnlockWrite();
    } else {
      s->lock.LockForRead();
      s->readers.fetch_add(1);
      // Other readers may be inside at the same time, so only the writer count is tested.
      if (s->writers.load() != 0) s->overlap = true;
      s->readers.fetch_sub(1);
      s->lock.UnlockRead();
    }
  }
  return 0;
}

TYPED_TEST(RWLockThreaded, AWriterExcludesReadersAndWriters) {
  RWShared<TypeParam> s;
  std::vector<ThreadHandle_t> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(CreateSimpleThread(&Mixed<TypeParam>, &s));
  ASSERT_EQ(ThreadWaitForObjects(4, threads.data(), true, TT_INFINITE), 0);
  for (ThreadHandle_t t : threads) ReleaseThreadHandle(t);
  EXPECT_FALSE(s.overlap);
}

TEST(ThreadLocalThreaded, EachThreadSeesItsOwnValue) {
  // Static, so that the lambda can use it without a capture and still be passed as a plain
  // function pointer.
  static CThreadLocalBase slot;
  static int mine, theirs;
  slot.Set(&mine);
  ThreadHandle_t t = CreateSimpleThread(
      [](void*) -> unsigned {
        // The slot was set on the test's thread before this one started, yet a new thread has to
        // begin with null.
        unsigned sawNull = slot.Get() == nullptr ? 1 : 0;
        slot.Set(&theirs);
        return sawNull && slot.Get() == &theirs ? 1 : 0;
      },
      nullptr);
  ASSERT_TRUE(ThreadJoin(t));
  EXPECT_EQ(ThreadGetExitCode(t), 1u);
  ReleaseThreadHandle(t);
  // The other thread's Set must not have changed the value seen here.
  EXPECT_EQ(slot.Get(), &mine);
}

}  // namespace
