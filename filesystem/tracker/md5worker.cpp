// The tracker's MD5 worker: blocks submitted through IThreadedFileMD5Processor are
// hashed on one thread; a finished block also completes its block record.
#include <cstring>

#include "rung1/md5.h"
#include "tracker/filetracker.h"

int CFileTracker2::SubmitBlockHash(const void* buffer, int length, int packId, int archiveIndex, int blockOffset) {
  // After StopWorker nothing would hash the block: refuse it.
  if (!m_accepting || !m_run.load() || !buffer || length < 0) return 0;
  {
    m_tableLock.LockForRead();
    const bool known = m_blockIndex.count(std::make_tuple(archiveIndex, static_cast<uint32_t>(blockOffset), packId)) != 0;
    m_tableLock.UnlockRead();
    if (!known) return 0;
  }
  CAutoFastLock lock(m_workLock);
  uint16_t slot;
  if (!m_freeSlots.empty()) {
    slot = m_freeSlots.back();
    m_freeSlots.pop_back();
  } else if (m_slots.size() < TRACKER_INVALID_NODE) {
    slot = static_cast<uint16_t>(m_slots.size());
    m_slots.emplace_back();
  } else {
    return 0;
  }
  m_slots[slot] = ResultSlot{true, false, {}};
  WorkItem item{buffer, length, {}, packId, archiveIndex, blockOffset, slot};
  m_input.push_back(item);
  // The thread starts with the first block: a tracker that is never asked to hash
  // blocks (the module itself never does) costs no thread.
  if (!m_worker && m_run.load()) m_worker = CreateSimpleThread(&CFileTracker2::WorkerMain, this);
  m_newWork.Set();
  // Slot 0 becomes request 1, which keeps 0 for a refusal.
  return slot + 1;
}

bool CFileTracker2::PollBlockHash(int request, uint8_t digest[16]) {
  CAutoFastLock lock(m_workLock);
  // Whoever polls first moves all finished digests into their slots, so a digest for another
  // request is kept there until its own poll.
  for (const WorkItem& item : m_output) {
    ResultSlot& slot = m_slots[item.slot];
    memcpy(slot.digest, item.digest, 16);
    slot.done = true;
  }
  m_output.clear();
  const int index = request - 1;
  if (index < 0 || static_cast<size_t>(index) >= m_slots.size()) return false;
  ResultSlot& slot = m_slots[static_cast<size_t>(index)];
  if (!slot.used || !slot.done) return false;
  if (digest) memcpy(digest, slot.digest, 16);
  // Taking a digest frees the slot for reuse, so the same request must not be polled again.
  slot = ResultSlot{};
  m_freeSlots.push_back(static_cast<uint16_t>(index));
  return true;
}

// Needs a request whose digest is still to come or not yet taken: the loop ends only when
// PollBlockHash answers true.
bool CFileTracker2::WaitForBlockHash(int request, uint8_t digest[16]) {
  while (!PollBlockHash(request, digest)) {
    m_waits.fetch_add(1, std::memory_order_relaxed);
    m_workDone.Wait(1);
  }
  return true;
}

unsigned CFileTracker2::WorkerMain(void* tracker) {
  static_cast<CFileTracker2*>(tracker)->RunWorker();
  return 0;
}

void CFileTracker2::RunWorker() {
  while (m_run.load()) {
    WorkItem item;
    {
      CAutoFastLock lock(m_workLock);
      if (m_input.empty()) {
        // -1 marks an empty queue; it cannot clash with a block because SubmitBlockHash refuses
        // negative lengths, while 0 is accepted.
        item.length = -1;
      } else {
        item = m_input.front();
        m_input.pop_front();
      }
    }
    if (item.length < 0) {
      m_newWork.Wait(1000);
      continue;
    }
    // Hashed with no lock held, so submissions and file reads go on meanwhile.
    MD5_ProcessSingleBuffer(item.buffer, static_cast<size_t>(item.length), item.digest);
    {
      // The record is completed before the digest is queued as output, so whoever gets the digest
      // finds the block record final.
      m_tableLock.LockForRead();
      auto found = m_blockIndex.find(std::make_tuple(item.archiveIndex, static_cast<uint32_t>(item.blockOffset), item.packId));
      if (found != m_blockIndex.end()) {
        TrackedFile_t& record = m_records[found->second];
        CAutoFastLock lock(record.lock);
        record.final.kind = 1;
        memcpy(record.final.md5, item.digest, 16);
        record.final.lengthOrCrc = static_cast<uint32_t>(item.length);
        record.final.byteCount = item.length;
        record.final.packId = item.packId;
        record.final.archiveIndex = item.archiveIndex;
      }
      m_tableLock.UnlockRead();
    }
    {
      CAutoFastLock lock(m_workLock);
      m_output.push_back(item);
    }
    m_workDone.Set();
  }
}

void CFileTracker2::StopWorker() {
  void* worker;
  {
    CAutoFastLock lock(m_workLock);
    // Set under m_workLock, under which SubmitBlockHash checks m_run again before creating a
    // thread, so none starts after this point unless AllowWorker is called. Taking the handle
    // makes a second call join nothing.
    m_run.store(false);
    worker = m_worker;
    m_worker = nullptr;
  }
  // Wakes the worker from its wait of up to a second. The join runs without m_workLock, because
  // the worker may still need that lock to finish its block.
  m_newWork.Set();
  if (worker) {
    ThreadJoin(worker);
    ReleaseThreadHandle(worker);
  }
}
