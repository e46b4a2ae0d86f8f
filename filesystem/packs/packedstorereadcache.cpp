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

int CPackedStoreReadCache::TakeSlot(Block& block) {
  int slot;
  if (m_slotsInUse < SLOT_COUNT) {
    slot = m_slotsInUse++;
  } else {
    // Least recently used among the slots not being filled; ties: the lowest slot.
    slot = -1;
    for (int i = 0; i < SLOT_COUNT; ++i) {
      if (m_slots[i].block->loading) continue;
      if (slot < 0 || m_slots[i].lastUse.load(std::memory_order_relaxed) < m_slots[slot].lastUse.load(std::memory_order_relaxed))
        slot = i;
    }
    if (slot < 0) return -1;
    Block* old = m_slots[slot].block;
    block.buffer = old->buffer;
    old->buffer = nullptr;
    old->valid = 0;
    old->slot = -1;
  }
  m_slots[slot].block = &block;
  block.slot = slot;
  m_anyBuffer.store(true, std::memory_order_release);
  if (!block.buffer) {
    block.buffer = static_cast<uint8_t*>(g_pMemAlloc->Alloc(BLOCK_SIZE));
    if (!block.buffer) Error("Out of memory");
  }
  return slot;
}

bool CPackedStoreReadCache::Read(int archiveIndex, int fd, uint64_t offset, uint32_t count, uint8_t* dest,
                                 uint32_t* copied) {
  // The first piece ends the request or the block, whichever comes first; later
  // pieces are whole blocks. A zero-length first piece (a request that starts at a
  // block start and spans more than one block) copies nothing and goes on.
  // A block is only loaded for a small read that continues the previous one (a
  // file streamed in small pieces, which the block turns into one large read). A
  // lone read would pay for a whole MiB to use a few KiB of it, and a large read
  // is served as well by one direct read as by two copies through a block, so on
  // a miss those read directly instead. A racy hint across threads is fine: it
  // only chooses between two ways of reading the same bytes.
  const bool sequential = count < SMALL_READ && m_lastArchive.load(std::memory_order_relaxed) == archiveIndex &&
                          m_lastEnd.load(std::memory_order_relaxed) == offset;
  m_lastArchive.store(archiveIndex, std::memory_order_relaxed);
  m_lastEnd.store(offset + count, std::memory_order_relaxed);
  if (!sequential && !m_anyBuffer.load(std::memory_order_acquire)) return false;

  const uint64_t inBlock = offset & (BLOCK_SIZE - 1);
  uint64_t piece = inBlock + count <= BLOCK_SIZE ? count : (BLOCK_SIZE - inBlock) & (BLOCK_SIZE - 1);
  uint64_t a = offset;
  uint64_t remaining = count;
  uint32_t total = 0;
  // Copies the piece at a from a block's buffer; false when it holds no byte there.
  auto copyPiece = [&](const uint8_t* buffer, uint32_t valid, int slot, uint64_t start) {
    const uint64_t at = a - start;
    if (valid <= at) return false;
    const uint64_t n = piece < valid - at ? piece : valid - at;
    memcpy(dest, buffer + at, static_cast<size_t>(n));
    total += static_cast<uint32_t>(n);
    m_slots[slot].lastUse.store(m_useClock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  };
  while (remaining > 0) {
    const BlockKey key{archiveIndex, a & ~uint64_t(BLOCK_SIZE - 1)};
    bool holdsBytes;
    m_lock.LockForRead();
    auto it = m_blocks.find(key);
    if (it != m_blocks.end() && it->second.buffer && !it->second.loading) {
      holdsBytes = copyPiece(it->second.buffer, it->second.valid, it->second.slot, key.start);
      m_lock.UnlockRead();
    } else {
      m_lock.UnlockRead();
      if (!sequential) return false;  // read directly; no block record needed
      m_lock.LockForWrite();
      Block& block = m_blocks.try_emplace(key).first->second;
      if (block.buffer && !block.loading) {
        holdsBytes = copyPiece(block.buffer, block.valid, block.slot, key.start);
        m_lock.UnlockWrite();
      } else if (block.loading || TakeSlot(block) < 0) {
        // Another thread is filling this block, or every buffer is being filled:
        // the caller reads directly rather than wait.
        m_lock.UnlockWrite();
        return false;
      } else {
        // Fill the buffer without the lock: while the block is marked loading no
        // one else reads it and no eviction takes it.
        block.loading = true;
        uint8_t* buffer = block.buffer;
        const int slot = block.slot;
        m_lock.UnlockWrite();
        const uint32_t valid = PackedStorePread(fd, buffer, BLOCK_SIZE, key.start);
        holdsBytes = copyPiece(buffer, valid, slot, key.start);
        m_lock.LockForWrite();
        block.valid = valid;
        block.loading = false;
        m_lock.UnlockWrite();
      }
    }
    if (!holdsBytes) return false;
    a += piece;
    dest += piece;
    remaining -= piece;
    piece = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
  }
  *copied = total;
  return true;
}
