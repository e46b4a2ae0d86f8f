// CPackedStoreReadCache: four one-MiB blocks of archive data shared by all reads of
// one packed store, replaced least recently used first.
//
// Blocks are keyed by (archive index, block start); a block record stays in the map
// once created and holds a buffer only while one of the four slots names it.
// Locking: the caller holds the archive slot's lock of the archive it reads (so
// block loads from that archive are serialised with its other reads), then this
// cache's read-write lock is taken: copies under the read lock, insertion, eviction
// and block loads under the write lock. Slot use times are atomic because copies
// under the read lock refresh them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "rung0/threadtools.h"

class CPackedStoreReadCache {
 public:
  static constexpr int SLOT_COUNT = 4;
  static constexpr uint32_t BLOCK_SIZE = 0x100000;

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
    uint32_t valid = 0;  // bytes of the buffer read from the archive
    int slot = -1;       // the cache slot that owns the buffer
  };
  struct Slot {
    Block* block = nullptr;
    std::atomic<uint32_t> lastUse{0};  // Plat_MSTime of the last copy
  };

  // Under the write lock: gives the block a buffer (a free slot's or the least
  // recently used one's) and fills it from the archive.
  void LoadBlock(Block& block, uint64_t start, int fd);

  CThreadRWLock m_lock;
  std::map<BlockKey, Block> m_blocks;
  Slot m_slots[SLOT_COUNT];
  int m_slotsInUse = 0;
};

// pread until count bytes, the end of the file or an error; the bytes read.
uint32_t PackedStorePread(int fd, void* dest, uint32_t count, uint64_t offset);
