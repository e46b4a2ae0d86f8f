/*
 * Checks the reference-counting bases and CRefPtr by watching destructions and final-release calls
 * from outside the counted object. The counted classes write to counters that the test owns, so
 * the results can still be read after an object has deleted itself. An object starts with one
 * reference, its creator's; the last Release asks the hook and then destroys the object, or leaves
 * it at zero if the hook refuses. The same rules are checked through an interface, without one,
 * under two counting policies and from several threads.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rung0/threadtools.h"
#include "rung1/refcount.h"

namespace {

struct Counters {
  int destroyed = 0;
  int finalReleases = 0;
};

// The destructor is protected, so a test can't delete the object or put it on the stack; it has to
// end through Release or DestroyNow.
class CCounted : public CRefCounted1<> {
 public:
  CCounted(Counters* c, bool mayDelete) : m_c(c), m_mayDelete(mayDelete) {}
  void DestroyNow() { Destroy(true); }

 protected:
  ~CCounted() override { ++m_c->destroyed; }
  // Returning false leaves the object alive with its count at zero, and DestroyNow then has to end
  // it.
  bool OnFinalRelease() override {
    ++m_c->finalReleases;
    return m_mayDelete;
  }

 private:
  Counters* m_c;
  bool m_mayDelete;
};

TEST(RefCount, StartsAtOneAndTheLastReleaseDestroys) {
  Counters c;
  auto* obj = new CCounted(&c, true);
  EXPECT_EQ(obj->GetRefCount(), 1);
  EXPECT_EQ(obj->AddRef(), 2);
  EXPECT_EQ(obj->AddRef(), 3);
  EXPECT_EQ(obj->Release(), 2);
  EXPECT_EQ(obj->Release(), 1);
  EXPECT_EQ(c.finalReleases, 0);
  EXPECT_EQ(c.destroyed, 0);
  IRefCounted* asInterface = obj;
  EXPECT_EQ(asInterface->Release(), 0);
  EXPECT_EQ(c.finalReleases, 1);
  EXPECT_EQ(c.destroyed, 1);
}

TEST(RefCount, AHookThatRefusesKeepsTheObject) {
  Counters c;
  auto* obj = new CCounted(&c, false);
  EXPECT_EQ(obj->Release(), 0);
  EXPECT_EQ(c.finalReleases, 1);
  EXPECT_EQ(c.destroyed, 0);
  EXPECT_EQ(obj->GetRefCount(), 0);
  obj->DestroyNow();
  EXPECT_EQ(c.destroyed, 1);
}

TEST(RefCount, RefPtrHoldsOneReference) {
  Counters c;
  auto* obj = new CCounted(&c, true);
  {
    CRefPtr<CCounted> a(obj);  // takes a new reference
    EXPECT_EQ(obj->GetRefCount(), 2);
    CRefPtr<CCounted> b = a;
    EXPECT_EQ(obj->GetRefCount(), 3);
    // The move hands over b's reference, so the count stays at 3 and b is left empty.
    CRefPtr<CCounted> moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(obj->GetRefCount(), 3);
    moved.Reset();
    EXPECT_EQ(obj->GetRefCount(), 2);
  }
  EXPECT_EQ(obj->GetRefCount(), 1);
  CRefPtr<CCounted> owner = CRefPtr<CCounted>::Attach(obj);  // adopts the creator's reference
  EXPECT_EQ(obj->GetRefCount(), 1);
  // Assigning an empty pointer drops the last reference and destroys obj, which must not be used
  // after this.
  owner = CRefPtr<CCounted>();
  EXPECT_EQ(c.destroyed, 1);
}

class CPlainCounted : public CRefCounted<CRefCountServiceBase<1, CRefST>> {
 public:
  explicit CPlainCounted(int* destroyed) : m_destroyed(destroyed) {}

 protected:
  ~CPlainCounted() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

TEST(RefCount, SingleThreadedCountsWithoutAnInterface) {
  int destroyed = 0;
  auto* obj = new CPlainCounted(&destroyed);
  EXPECT_EQ(obj->AddRef(), 2);
  EXPECT_EQ(obj->Release(), 1);
  EXPECT_EQ(obj->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

// Reached through a list it does not own a reference of (as packs are): the final
// release asks whether a finder can still take a reference.
template <class POLICY>
class CListed : public CRefCounted<CRefCountServiceBase<1, POLICY>> {
 public:
  // Starts as true, so the check fails if the hook is not called at all.
  bool revivedDuringFinalRelease = true;
  // The base depends on POLICY, so its members are found only through this->.
  void Free() { this->Destroy(true); }

 protected:
  bool OnFinalRelease() override {
    revivedDuringFinalRelease = this->TryAddRef();
    return false;  // the test inspects the object afterwards
  }
};

template <class POLICY>
void ExpectTryAddRefFailsOnceTheCountReachedZero() {
  auto* obj = new CListed<POLICY>;
  EXPECT_TRUE(obj->TryAddRef());
  EXPECT_EQ(obj->GetRefCount(), 2);
  EXPECT_EQ(obj->Release(), 1);
  EXPECT_EQ(obj->Release(), 0);
  EXPECT_FALSE(obj->revivedDuringFinalRelease);
  EXPECT_FALSE(obj->TryAddRef());
  EXPECT_EQ(obj->GetRefCount(), 0);
  obj->Free();
}

TEST(RefCount, TryAddRefNeverRevivesAnObjectWhoseCountReachedZero) {
  ExpectTryAddRefFailsOnceTheCountReachedZero<CRefMT>();
  ExpectTryAddRefFailsOnceTheCountReachedZero<CRefST>();
}

TEST(RefCountThreaded, ConcurrentAddRefAndReleaseDestroyOnce) {
  Counters c;
  auto* obj = new CCounted(&c, true);
  constexpr int kThreads = 4;
  std::vector<ThreadHandle_t> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Taken before the thread exists, so the count can't reach zero before the thread gets to run.
    obj->AddRef();  // each thread's reference
    threads.push_back(CreateSimpleThread(
        [](void* p) -> unsigned {
          auto* o = static_cast<CCounted*>(p);
          for (int n = 0; n < 10000; ++n) {
            o->AddRef();
            o->Release();
          }
          o->Release();
          return 0;
        },
        obj));
  }
  // The threads may still be running, so the last release can happen on any of them or here; obj
  // must not be used afterwards.
  obj->Release();  // the creator's
  ASSERT_EQ(ThreadWaitForObjects(kThreads, threads.data(), true, TT_INFINITE), 0);
  for (ThreadHandle_t t : threads) ReleaseThreadHandle(t);
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.finalReleases, 1);
}

}  // namespace
