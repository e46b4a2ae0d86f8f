// Reference counting for objects shared between threads and modules.
//
// A shared object carries one count, starting at 1 (the creator's reference).
// AddRef and Release change it; when Release brings it to 0 the object's
// OnFinalRelease hook is asked whether it may be deleted, and only a yes
// destroys it. Objects are released, never deleted directly.
//
// Layout: IRefCounted is the primary base of a counted interface, so AddRef and
// Release are slots 0 and 1 of its table. The count and the two service
// operations live in a second base, CRefCountServiceBase, with its own table:
// its virtual destructor (destroy; the ABI's complete and deleting variants are
// "destroy without freeing" and "destroy and free") and OnFinalRelease.
#pragma once

#include <atomic>
#include <cstdint>

class IRefCounted {
 public:
  // Adds a reference; the new count.
  virtual int AddRef() = 0;
  virtual int Release() = 0;  // the remaining count; 0 when the object is gone

 protected:
  // Not virtual on purpose: destruction goes through the service base, and a
  // virtual destructor here would take the first table slots.
  ~IRefCounted() = default;
};

// Count policies: CRefMT counts atomically, CRefST for single-threaded objects.
struct CRefMT {
  using Count_t = std::atomic<int32_t>;
  static int Increment(Count_t& n) { return n.fetch_add(1, std::memory_order_relaxed) + 1; }
  // acq_rel: the releasing thread's writes are visible to the one that deletes.
  static int Decrement(Count_t& n) { return n.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  static int Get(const Count_t& n) { return n.load(std::memory_order_acquire); }
  // Increments unless the count has reached 0 (the object is being destroyed).
  static bool TryIncrement(Count_t& n) {
    int32_t current = n.load(std::memory_order_relaxed);
    while (current > 0)
      if (n.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    return false;
  }
};

struct CRefST {
  using Count_t = int32_t;
  static int Increment(Count_t& n) { return ++n; }
  static int Decrement(Count_t& n) { return --n; }
  static int Get(const Count_t& n) { return n; }
  static bool TryIncrement(Count_t& n) { return n > 0 ? (++n, true) : false; }
};

template <int INITIAL_REFS = 1, class REFCOUNT_POLICY = CRefMT>
class CRefCountServiceBase {
 public:
  CRefCountServiceBase(const CRefCountServiceBase&) = delete;
  CRefCountServiceBase& operator=(const CRefCountServiceBase&) = delete;

  int GetRefCount() const { return REFCOUNT_POLICY::Get(m_iRefs); }

 protected:
  CRefCountServiceBase() : m_iRefs(INITIAL_REFS) {}
  virtual ~CRefCountServiceBase() = default;

  // Final-release hook: asked when the count reaches 0; true lets Release
  // destroy the object. An object that answers false manages its own end.
  virtual bool OnFinalRelease() { return true; }

  // Destroy: runs the destructors of the whole object and, with freeMemory,
  // returns its memory (objects built in place in foreign memory pass false).
  // Not inlined: GCC would otherwise guess the dynamic type at the call site and
  // warn about freeing a base sub-object.
  [[gnu::noinline]] void Destroy(bool freeMemory) {
    if (freeMemory)
      delete this;
    else
      this->~CRefCountServiceBase();
  }

  int DoAddRef() { return REFCOUNT_POLICY::Increment(m_iRefs); }
  bool DoTryAddRef() { return REFCOUNT_POLICY::TryIncrement(m_iRefs); }

  int DoRelease() {
    int remaining = REFCOUNT_POLICY::Decrement(m_iRefs);
    if (remaining == 0 && OnFinalRelease()) Destroy(true);
    return remaining;
  }

 private:
  typename REFCOUNT_POLICY::Count_t m_iRefs;
};

// A counted implementation of BASE (an interface deriving from IRefCounted, or
// IRefCounted itself).
template <class BASE = IRefCounted, class SERVICE = CRefCountServiceBase<1, CRefMT>>
class CRefCounted1 : public BASE, public SERVICE {
 public:
  int AddRef() override { return SERVICE::DoAddRef(); }
  int Release() override { return SERVICE::DoRelease(); }

 protected:
  CRefCounted1() = default;
  ~CRefCounted1() override = default;
};

// A counted object without an interface (non-virtual AddRef and Release).
template <class SERVICE = CRefCountServiceBase<1, CRefMT>>
class CRefCounted : public SERVICE {
 public:
  int AddRef() { return SERVICE::DoAddRef(); }
  int Release() { return SERVICE::DoRelease(); }
  // A reference for a finder that reaches the object through a list it does not
  // own a reference of: fails once the count has reached 0, so an object on its
  // way to destruction is never revived.
  bool TryAddRef() { return SERVICE::DoTryAddRef(); }

 protected:
  CRefCounted() = default;
  ~CRefCounted() override = default;
};

// Holds one reference. Attach adopts a reference the caller already owns;
// construction from a raw pointer takes a new one.
template <class T>
class CRefPtr {
 public:
  CRefPtr() = default;
  explicit CRefPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  CRefPtr(const CRefPtr& other) : CRefPtr(other.m_p) {}
  CRefPtr(CRefPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~CRefPtr() { Reset(); }
  CRefPtr& operator=(CRefPtr other) noexcept {
    T* p = m_p;
    m_p = other.m_p;
    other.m_p = p;
    return *this;
  }

  static CRefPtr Attach(T* p) {
    CRefPtr r;
    r.m_p = p;
    return r;
  }
  T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  void Reset() {
    if (T* p = Detach()) p->Release();
  }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};
