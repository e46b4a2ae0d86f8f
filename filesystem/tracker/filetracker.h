// CFileTracker2: records of every file the file system served (and of every 1 MiB
// block of packed-store archives), with MD5 hashes of what was read, for
// pure-server checks; and the MD5 worker behind IThreadedFileMD5Processor.
//
// Locks, outer first: the table lock (a read-write lock over the record table,
// the name tree, the location set, the block index and the report list) -> a
// record's own lock (its hashing state) -> the MD5 queues' and result slots'
// lock. The file map (backend file -> record) is split into shards with a lock
// each, taken alone. Reads and seeks find their record in the file map and hash
// under the record's lock only, so readers of different files never wait for
// each other's MD5; an open of a known file takes the table lock for reading
// only. Records are never removed, so a record pointer stays valid for the
// tracker's life.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "packs/packedstorefilehandle.h"
#include "rung0/threadtools.h"
#include "tracker/reportlist.h"
#include "tracker/trackedfile.h"

class CStdFilesystemFile;
class CPackedStore;

// Block hashing on the tracker's worker thread (the tracker's only virtual table).
class IThreadedFileMD5Processor {
 public:
  // Queues the MD5 of a block the block index knows; the caller keeps the buffer
  // alive until the result is taken. Returns the request (slot + 1), 0 when refused.
  virtual int SubmitBlockHash(const void* buffer, int length, int packId, int archiveIndex, int blockOffset) = 0;
  // Waits (1 ms at a time) until the request is done; copies the digest out.
  virtual bool WaitForBlockHash(int request, uint8_t digest[16]) = 0;
  // True, with the digest, when the request is done (its slot is then freed).
  virtual bool PollBlockHash(int request, uint8_t digest[16]) = 0;

 protected:
  ~IThreadedFileMD5Processor() = default;
};

class CFileTracker2 final : public IThreadedFileMD5Processor {
 public:
  CFileTracker2();
  ~CFileTracker2();
  CFileTracker2(const CFileTracker2&) = delete;
  CFileTracker2& operator=(const CFileTracker2&) = delete;

  // --- Hooks of the core (none fails) ---
  void NoteFileOpened(const char* fileName, const char* pathId, int storeId, CStdFilesystemFile* file,
                      int64_t size);
  void NotePackedStoreFileOpened(const char* fileName, const char* pathId, int storeId,
                                 const PackedStoreFileHandle_t& handle);
  void NoteRefusedFile(const char* fileName, const char* pathId, int storeId);
  void NoteRead(const void* buffer, int bytesRead, CStdFilesystemFile* file);
  void NoteSeek(CStdFilesystemFile* file, int64_t offset, int origin);
  void NoteClose(CStdFilesystemFile* file);
  // Returns the store's packId.
  int RegisterPackedStore(const char* storeFileName, const char* pathId);
  void AddPackedStoreBlockHash(CPackedStore* store, int packId, int archiveIndex, uint32_t offset, uint32_t length,
                               const uint8_t md5[16]);
  void StopWorker();
  // Lets a later submission start the worker again (a file system started anew).
  void AllowWorker() { m_run.store(true); }

  // --- File-system operations ---
  void RebuildFileReportList();
  // 0 no record, 1 hash written, 2 served from a packed store.
  int GetTrackedFileHash(const char* pathId, const char* fileName, int subOffset, FsFileHash_t* hash);
  int TakeFilesToReport(FsTrackedFileReport_t* reports, int maximum);
  void ForgetFileSource(const char* fileName, const char* pathId);

  // What the whitelist's reload list needs of each record, in tree order; the
  // refused marks are cleared as they are collected.
  struct SourceOfRecord {
    std::string fileName;
    bool wasRefused;
    int storeId;
  };
  std::vector<SourceOfRecord> CollectSourcesForReload();

  // --- IThreadedFileMD5Processor ---
  int SubmitBlockHash(const void* buffer, int length, int packId, int archiveIndex, int blockOffset) override;
  bool WaitForBlockHash(int request, uint8_t digest[16]) override;
  bool PollBlockHash(int request, uint8_t digest[16]) override;

  // Reads of files the tracker does not know.
  uint64_t UnknownReads() const { return m_unknownReads.load(std::memory_order_relaxed); }
  int BlockHashWaits() const { return m_waits.load(std::memory_order_relaxed); }

 private:
  // A record's identity in normal form (name and path ID normalised as recorded).
  struct NormalKey {
    char fileName[MAX_PATH];
    char pathId[MAX_PATH];
    TrackedFileKeyView_t view;
  };
  static void MakeNormalKey(const char* fileName, const char* pathId, int32_t subOffset, NormalKey* out);
  // Record index; the table lock is held for writing.
  uint32_t FindOrAdd(const char* fileName, const char* pathId, int32_t subOffset, uint64_t size, bool alwaysReport,
                     bool listForReport);
  uint32_t FindOrAdd(const NormalKey& key, uint64_t size, bool alwaysReport, bool listForReport);
  // The record of a normal key, or null; the table lock is held.
  TrackedFile_t* Find(const TrackedFileKeyView_t& key);
  // The file map: backend file -> record. Several entries may exist for one file.
  struct FileMapShard {
    std::mutex lock;
    std::unordered_multimap<CStdFilesystemFile*, TrackedFile_t*> map;
  };
  static constexpr size_t kFileMapShards = 16;
  FileMapShard& ShardOf(CStdFilesystemFile* file) {
    return m_fileMap[(reinterpret_cast<uintptr_t>(file) >> 4) % kFileMapShards];
  }
  TrackedFile_t* FindByFile(CStdFilesystemFile* file);
  static FsFileHash_t HashOf(const TrackedFile_t& record);  // record lock held
  void AppendToReports(TrackedFile_t& record);
  void RunWorker();
  static unsigned WorkerMain(void* tracker);

  CThreadRWLock m_tableLock;
  std::deque<TrackedFile_t> m_records;  // by index; deque: elements never move
  std::map<TrackedFileKey_t, uint32_t, TrackedFileKeyLess> m_tree;
  FileMapShard m_fileMap[kFileMapShards];
  std::set<std::tuple<int, int, uint32_t>> m_packedLocations;  // (packId, archive, offset)
  // (archive, block offset, packId) -> record index.
  std::map<std::tuple<int, uint32_t, int>, uint32_t> m_blockIndex;
  CTrackerReportList m_reports;
  std::atomic<uint64_t> m_unknownReads{0};

  // MD5 worker. Queues and result slots are guarded by m_workLock (a leaf).
  struct WorkItem {
    const void* buffer;
    int length;
    uint8_t digest[16];
    int packId, archiveIndex, blockOffset;
    uint16_t slot;
  };
  struct ResultSlot {
    bool used = false;
    bool done = false;
    uint8_t digest[16] = {};
  };
  CThreadFastMutex m_workLock;
  std::deque<WorkItem> m_input, m_output;
  std::vector<ResultSlot> m_slots;
  std::vector<uint16_t> m_freeSlots;
  CThreadEvent m_newWork, m_workDone;
  void* m_worker = nullptr;  // started on the first submitted block
  std::atomic<bool> m_run{true};
  bool m_accepting = true;
  std::atomic<int> m_waits{0};
};

// Record-forming rules shared with the whitelist: a name in the tracker's form
// (260 bytes cut, dot segments resolved, '\\' separators, lower case).
void TrackerNormalizeName(const char* name, char* dest, int destSize);
