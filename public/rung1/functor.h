// CFunctor: a reference-counted call, made by one side and run (once or more) by
// another, e.g. work a host posts to run on its main thread. Table slots in
// order: 0 AddRef, 1 Release, 2 Destroy, 3 Run. Release destroys the functor
// through Destroy when the count reaches 0, so the module that made a functor
// also frees it.
#pragma once

#include <atomic>
#include <tuple>
#include <utility>

#include "rung1/refcount.h"

class CFunctor : public IRefCounted {
 public:
  int AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  int Release() override {
    const int remaining = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) Destroy();
    return remaining;
  }
  virtual void Destroy() = 0;  // 2: frees the functor (with the allocator that made it)
  virtual void Run() = 0;      // 3: makes the call

 protected:
  CFunctor() = default;
  ~CFunctor() = default;

 private:
  std::atomic<int> m_refs{1};  // the maker's reference
};

// A functor that calls fn(a1, a2, a3, a4) with the four values bound at creation.
template <class F, class A1, class A2, class A3, class A4>
class CFunctor4 final : public CFunctor {
 public:
  CFunctor4(F fn, A1 a1, A2 a2, A3 a3, A4 a4)
      : m_fn(std::move(fn)), m_args(std::move(a1), std::move(a2), std::move(a3), std::move(a4)) {}
  void Destroy() override { delete this; }
  void Run() override { std::apply(m_fn, m_args); }

 private:
  ~CFunctor4() = default;
  F m_fn;
  std::tuple<A1, A2, A3, A4> m_args;
};

// Holds the maker's reference.
template <class F, class A1, class A2, class A3, class A4>
CFunctor* CreateFunctor(F fn, A1 a1, A2 a2, A3 a3, A4 a4) {
  return new CFunctor4<F, A1, A2, A3, A4>(std::move(fn), std::move(a1), std::move(a2), std::move(a3), std::move(a4));
}
