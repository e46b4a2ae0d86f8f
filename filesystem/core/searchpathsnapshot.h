// The shared, immutable copy of the search-path list that walks read.
//
// Every open on every thread takes this copy, so taking and dropping it must not
// write a cache line that other threads write too (a shared_ptr's count did, and
// with several threads that count was the main cost of an open). Instead:
//
// - CSearchPathSnapshot counts its holders in per-thread slots (the slot numbers
//   of CReadMostlyLock), each on its own cache line.
// - CPublishedSearchPaths publishes the current copy under a CReadMostlyLock.
//   A holder is counted (Take) only under its read side, so a copy is never
//   counted once retired, nor after it may have been deleted. Publishing another
//   copy (or none) retires the old one under the write side: each slot's count
//   is exchanged for kRetired, and the sum of what they held, plus one for the
//   writer, is added to one "remaining" count. A holder lets go without the
//   lock, with one decrement of its slot's count: the value it finds tells
//   whether the writer had taken the slot's count already. If not, the writer's
//   exchange saw the decrement; if so, the holder was in the sum, and decrements
//   "remaining" instead. Whoever takes "remaining" from 1 to 0 deletes the copy.
//   (Holders of the sum may get there before the writer adds it: "remaining"
//   then goes below 0 for a while, and only the writer's own decrement, which
//   follows its addition, or a later one can find it at 1.)
//
// So a copy lives exactly as long as a shared_ptr would: the packs and stores of a
// dropped search path are released when the last walk that saw them ends. The
// publication lock is a leaf: nothing else is taken under it, and a copy is
// never deleted while it is held.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/searchpath.h"
#include "platform/readmostlylock.h"

class CSearchPathSnapshot {
 public:
  explicit CSearchPathSnapshot(std::vector<CSearchPathEntry> entries) : m_entries(std::move(entries)) {}
  CSearchPathSnapshot(const CSearchPathSnapshot&) = delete;
  CSearchPathSnapshot& operator=(const CSearchPathSnapshot&) = delete;
  const std::vector<CSearchPathEntry>& Entries() const { return m_entries; }

 private:
  friend class CPublishedSearchPaths;
  // A slot's count from retirement on: far above any number of holders, so that
  // the holders it had can still take it down and find it retired.
  static constexpr long kRetired = long{1} << 48;
  struct alignas(64) Count {
    std::atomic<long> holders{0};  // raised under the publication lock's read side
  };
  const std::vector<CSearchPathEntry> m_entries;
  Count m_counts[CReadMostlyLock::kSlots];
  std::atomic<long> m_remaining{0};  // from retirement on: holders left, plus the writer's one
};

class CPublishedSearchPaths;

// One held reference to a published copy (or none). Move-only; a walk keeps it on
// its stack while it reads the entries.
class CSearchPathSnapshotRef {
 public:
  CSearchPathSnapshotRef() = default;
  CSearchPathSnapshotRef(CSearchPathSnapshotRef&& other) noexcept
      : m_snapshot(std::exchange(other.m_snapshot, nullptr)), m_slot(other.m_slot) {}
  CSearchPathSnapshotRef& operator=(CSearchPathSnapshotRef&& other) noexcept {
    if (this != &other) {
      reset();
      m_snapshot = std::exchange(other.m_snapshot, nullptr);
      m_slot = other.m_slot;
    }
    return *this;
  }
  CSearchPathSnapshotRef(const CSearchPathSnapshotRef&) = delete;
  CSearchPathSnapshotRef& operator=(const CSearchPathSnapshotRef&) = delete;
  ~CSearchPathSnapshotRef() { reset(); }

  inline void reset();
  explicit operator bool() const { return m_snapshot != nullptr; }
  const std::vector<CSearchPathEntry>* get() const { return m_snapshot ? &m_snapshot->Entries() : nullptr; }
  const std::vector<CSearchPathEntry>& operator*() const { return m_snapshot->Entries(); }
  const std::vector<CSearchPathEntry>* operator->() const { return &m_snapshot->Entries(); }

 private:
  friend class CPublishedSearchPaths;
  CSearchPathSnapshotRef(CSearchPathSnapshot* snapshot, unsigned slot) : m_snapshot(snapshot), m_slot(slot) {}
  CSearchPathSnapshot* m_snapshot = nullptr;
  unsigned m_slot = 0;  // the slot counted at Take (the thread may differ at release)
};

class CPublishedSearchPaths {
 public:
  CPublishedSearchPaths() = default;
  CPublishedSearchPaths(const CPublishedSearchPaths&) = delete;
  CPublishedSearchPaths& operator=(const CPublishedSearchPaths&) = delete;
  ~CPublishedSearchPaths() { Publish(nullptr); }

  // A reference to the current copy; empty if none is published.
  CSearchPathSnapshotRef Take() {
    const unsigned slot = CReadMostlyLock::ThreadSlot();
    m_lock.lock_shared(slot);
    auto* snapshot = static_cast<CSearchPathSnapshot*>(m_lock.SlotValue(slot));  // as Current(), on this slot's line
    if (snapshot) snapshot->m_counts[slot].holders.fetch_add(1, std::memory_order_relaxed);
    m_lock.unlock_shared(slot);
    return CSearchPathSnapshotRef(snapshot, slot);
  }

  // Publishes `next` (null: none; the next Take then finds none). Callers are
  // serialised (the search-path mutex). The old copy is deleted here if no walk
  // holds it, else by the last walk to let go.
  void Publish(CSearchPathSnapshot* next) {
    CSearchPathSnapshot* old;
    {
      std::unique_lock<CReadMostlyLock> lock(m_lock);
      old = Current();
      m_lock.SetSlotValues(next);
      if (old) {
        long holders = 0;
        for (auto& count : old->m_counts)
          holders += count.holders.exchange(CSearchPathSnapshot::kRetired, std::memory_order_acq_rel);
        old->m_remaining.fetch_add(holders + 1, std::memory_order_acq_rel);
      }
    }
    if (old) Drop(old);
  }

 private:
  friend class CSearchPathSnapshotRef;
  // Takes no lock (see the top of this file); the slot is the one counted at Take.
  static void Release(CSearchPathSnapshot* snapshot, unsigned slot) {
    const long before = snapshot->m_counts[slot].holders.fetch_sub(1, std::memory_order_acq_rel);
    if (before > CSearchPathSnapshot::kRetired / 2) Drop(snapshot);
  }
  static void Drop(CSearchPathSnapshot* snapshot) {
    if (snapshot->m_remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) delete snapshot;
  }

  // The published copy is kept in every slot of the lock (CReadMostlyLock::
  // SlotValue), so Take reads it from its own slot's line.
  CReadMostlyLock m_lock;
  CSearchPathSnapshot* Current() const { return static_cast<CSearchPathSnapshot*>(m_lock.SlotValue(0)); }
};

inline void CSearchPathSnapshotRef::reset() {
  if (CSearchPathSnapshot* snapshot = std::exchange(m_snapshot, nullptr))
    CPublishedSearchPaths::Release(snapshot, m_slot);
}
