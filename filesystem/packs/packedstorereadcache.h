// CPackedStoreReadCache: four one-MiB blocks of archive data shared by all reads of
// one packed store, replaced least recently used first.
//
// Blocks are keyed by (archive index, block start); a block record stays in the map
// once created and holds a buffer only while one of the four slots names it.
// Locking: copies under the read-write lock's read side; insertion and eviction
// under its write side. A block is filled by the reader that missed it, outside
// the lock, while marked loading: the block is then neither read nor evicted, and
// other readers of it read the archive directly instead of waiting. Blocks are
// read with pread, which needs no lock of the archive's. Slot use times are atomic because copies
// under the read lock refresh them.
//
// Use times come from a counter of the cache's copies rather than a millisecond
// clock: with many reads per millisecond every slot would show the same time and
// the tie rule (lowest slot first) would evict slot 0 over and over, whichever
// block was in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "rung0/threadtools.h"

class CPackedStoreReadCache {
 public:
  static constexpr int SLOT_COUNT = 4;
  static constexpr uint32_t BLOCK_SIZE = 0x100000;
  // Reads below this size that continue the previous read may load blocks.
  static constexpr uint32_t SMALL_READ = 4096;

  CPackedStoreReadCache() = default;
  ~CPackedStoreReadCache();
  CPackedStoreReadCache(const CPackedStoreReadCache&) = delete;
  CPackedStoreReadCache& operator=(const CPackedStoreReadCache&) = delete;

  // Copies count bytes at `offset` of archive `archiveIndex` (open as fd) into dest
  // from cached blocks, loading the blocks it needs. False when a block holds no
  // bytes at the offset needed; the caller then reads the whole request directly.
  // True with *copied = the bytes delivered (fewer than count at the archive's end).
  bool Read(int archiveIndex, int fd, uint64_t offset, uint32_t count, uint8_t* dest, uint32_t* copied);

  // Test view: the block records and which of them hold buffers.
  int BlockRecordCount();
  int SlotsInUse();

 private:
  struct BlockKey {
    int archiveIndex;
    uint64_t start;
    bool operator<(const BlockKey& o) const {
      return archiveIndex != o.archiveIndex ? archiveIndex < o.archiveIndex : start < o.start;
    }
  };
  struct Block {
    uint8_t* buffer = nullptr;
    uint32_t valid = 0;    // bytes of the buffer read from the archive
    int slot = -1;         // the cache slot that owns the buffer
    bool loading = false;  // a reader fills the buffer outside the lock
  };
  struct Slot {
    Block* block = nullptr;
    std::atomic<uint64_t> lastUse{0};  // m_useClock at the slot's last copy
  };

  // Under the write lock: gives the block a buffer, a new slot's or the least
  // recently used one's; -1 when every slot's block is being filled.
  int TakeSlot(Block& block);

  CThreadRWLock m_lock;
  std::map<BlockKey, Block> m_blocks;
  Slot m_slots[SLOT_COUNT];
  int m_slotsInUse = 0;
  // Set (under the write lock) when the first slot takes a buffer, never cleared:
  // until then no block holds bytes, and a read that may not load one need not
  // take the lock to find that out.
  std::atomic<bool> m_anyBuffer{false};
  std::atomic<uint64_t> m_useClock{0};
  // Where the previous read ended (archive, offset): a read that starts there is
  // sequential and may load blocks.
  std::atomic<int> m_lastArchive{-1};
  std::atomic<uint64_t> m_lastEnd{0};
};

// pread until count bytes, the end of the file or an error; the bytes read.
uint32_t PackedStorePread(int fd, void* dest, uint32_t count, uint64_t offset);
