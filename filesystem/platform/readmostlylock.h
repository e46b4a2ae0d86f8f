// A reader-writer lock for data that is read on every lookup and changed rarely.
//
// Readers announce themselves in one of kSlots counters, each on its own cache
// line with a writer flag of its own, chosen per thread: taking the lock for
// reading touches only that line, so readers on different threads do not
// contend and a reader reads no other line. A writer (serialised by a mutex)
// raises every slot's flag and waits until every counter is 0; a reader that
// finds its slot's flag raised steps back and waits for it to fall. (A reader
// adds itself and then reads its flag, a writer raises the flag and then reads
// the count, each in one total order: one of the two sees the other.) Writers
// are therefore slower (they visit every slot twice) and must be rare.
//
// Not re-entrant: a thread holding the lock for reading must not take it again.
// Meets the SharedMutex requirements that std::shared_lock and std::unique_lock use.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class CReadMostlyLock {
 public:
  static constexpr unsigned kSlots = 32;
  // Threads take slots round-robin in the order they first read. Other per-thread
  // counters may use the same slot numbers.
  // The slot is kept as slot + 1 (0: none yet) in a constant-initialised variable,
  // so an access needs no initialisation guard (a guard is a second TLS access:
  // a load with the optimised build's TLS descriptors, a __tls_get_addr call in
  // the loaded module's other builds).
  static unsigned ThreadSlot() {
    unsigned stored = t_slotPlusOne;
    if (stored == 0) [[unlikely]] stored = t_slotPlusOne = AssignSlot();
    return stored - 1;
  }

  void lock_shared() { lock_shared(ThreadSlot()); }
  void unlock_shared() { unlock_shared(ThreadSlot()); }
  // The same with the caller's slot (from ThreadSlot, read once per lookup).
  void lock_shared(unsigned slot) {
    Slot& s = m_slots[slot];
    for (;;) {
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!s.writer.load(std::memory_order_seq_cst)) return;
      s.readers.fetch_sub(1, std::memory_order_release);
      while (s.writer.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }
  void unlock_shared(unsigned slot) { m_slots[slot].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    m_writerMutex.lock();
    for (Slot& slot : m_slots) slot.writer.store(true, std::memory_order_seq_cst);
    for (Slot& slot : m_slots) {
      while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void unlock() {
    for (Slot& slot : m_slots) slot.writer.store(false, std::memory_order_release);
    m_writerMutex.unlock();
  }

  // A pointer kept in every slot, for what is published under the lock: a reader
  // that holds its slot reads it from the line it has just touched. Set under
  // the exclusive lock (the slots' flags order it before every later reader).
  void* SlotValue(unsigned slot) const { return m_slots[slot].value; }
  void SetSlotValues(void* value) {
    for (Slot& slot : m_slots) slot.value = value;
  }

 private:
  static unsigned AssignSlot() {
    static std::atomic<unsigned> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
  }
  static inline thread_local unsigned t_slotPlusOne = 0;

  struct alignas(64) Slot {
    std::atomic<int> readers{0};
    std::atomic<bool> writer{false};  // raised by a writer that holds or waits for the lock
    void* value = nullptr;            // see SlotValue
  };

  Slot m_slots[kSlots];
  std::mutex m_writerMutex;
};
