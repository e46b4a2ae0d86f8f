#include "packs/packedstorereadcache.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rung0/dbg.h"
#include "rung0/memalloc.h"

uint32_t PackedStorePread(int fd, void* dest, uint32_t count, uint64_t offset) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, static_cast<uint8_t*>(dest) + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

CPackedStoreReadCache::~CPackedStoreReadCache() {
  for (Slot& slot : m_slots)
    if (slot.block) g_pMemAlloc->Free(slot.block->buffer);
}

int CPackedStoreReadCache::BlockRecordCount() {
  m_lock.LockForRead();
  const int n = static_cast<int>(m_blocks.size());
  m_lock.UnlockRead();
  return n;
}

int CPackedStoreReadCache::SlotsInUse() {
  m_lock.LockForRead();
  const int n = m_slotsInUse;
  m_lock.UnlockRead();
  return n;
}

void CPackedStoreReadCache::LoadBlock(Block& block, uint64_t start, int fd) {
  int slot;
  if (m_slotsInUse < SLOT_COUNT) {
    slot = m_slotsInUse++;
  } else {
    // Least recently used; among equal times the lowest slot.
    slot = 0;
    for (int i = 1; i < SLOT_COUNT; ++i)
      if (m_slots[i].lastUse.load(std::memory_order_relaxed) < m_slots[slot].lastUse.load(std::memory_order_relaxed))
        slot = i;
    Block* old = m_slots[slot].block;
    block.buffer = old->buffer;
    old->buffer = nullptr;
    old->valid = 0;
    old->slot = -1;
  }
  m_slots[slot].block = &block;
  block.slot = slot;
  if (!block.buffer) {
    block.buffer = static_cast<uint8_t*>(g_pMemAlloc->Alloc(BLOCK_SIZE));
    if (!block.buffer) Error("Out of memory");
  }
  block.valid = PackedStorePread(fd, block.buffer, BLOCK_SIZE, start);
}

bool CPackedStoreReadCache::Read(int archiveIndex, int fd, uint64_t offset, uint32_t count, uint8_t* dest,
                                 uint32_t* copied) {
  // The first piece ends the request or the block, whichever comes first; later
  // pieces are whole blocks. A zero-length first piece (a request that starts at a
  // block start and spans more than one block) copies nothing and goes on.
  const uint64_t inBlock = offset & (BLOCK_SIZE - 1);
  uint64_t piece = inBlock + count <= BLOCK_SIZE ? count : (BLOCK_SIZE - inBlock) & (BLOCK_SIZE - 1);
  uint64_t a = offset;
  uint64_t remaining = count;
  uint32_t total = 0;
  while (remaining > 0) {
    const BlockKey key{archiveIndex, a & ~uint64_t(BLOCK_SIZE - 1)};
    bool writer = false;
    m_lock.LockForRead();
    auto it = m_blocks.find(key);
    if (it == m_blocks.end() || !it->second.buffer) {
      m_lock.UnlockRead();
      m_lock.LockForWrite();
      writer = true;
      it = m_blocks.try_emplace(key).first;
      if (!it->second.buffer) LoadBlock(it->second, key.start, fd);
    }
    Block& block = it->second;
    const uint64_t at = a - key.start;
    const bool holdsBytes = block.valid > at;
    if (holdsBytes) {
      const uint64_t n = piece < block.valid - at ? piece : block.valid - at;
      memcpy(dest, block.buffer + at, static_cast<size_t>(n));
      total += static_cast<uint32_t>(n);
      m_slots[block.slot].lastUse.exchange(m_useClock.fetch_add(1, std::memory_order_relaxed) + 1,
                                           std::memory_order_relaxed);
    }
    if (writer)
      m_lock.UnlockWrite();
    else
      m_lock.UnlockRead();
    if (!holdsBytes) return false;
    a += piece;
    dest += piece;
    remaining -= piece;
    piece = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
  }
  *copied = total;
  return true;
}
