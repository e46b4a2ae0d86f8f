/*
 * Keeps records of files and builds an MD5 of their content from the reads as they happen. An open
 * finds or creates the record and maps the backend file to it; reads and seeks reach the record
 * through that map, and a close removes the mapping but keeps the record. Packed stores are
 * registered first, because later opens from them are checked against the packId handed out then,
 * and their archives are tracked in blocks. The report list queues records until TakeFilesToReport
 * hands out their hashes.
 */
#include "tracker/filetracker.h"

#include <algorithm>
#include <cstring>

#include "packs/packedstore.h"
#include "rung1/checksum_crc.h"
#include "rung1/strtools.h"

namespace {

constexpr uint64_t kBlockSize = 0x100000;

struct ReadLock {
  explicit ReadLock(CThreadRWLock& l) : lock(l) { lock.LockForRead(); }
  ~ReadLock() { lock.UnlockRead(); }
  CThreadRWLock& lock;
};
struct WriteLock {
  explicit WriteLock(CThreadRWLock& l) : lock(l) { lock.LockForWrite(); }
  ~WriteLock() { lock.UnlockWrite(); }
  CThreadRWLock& lock;
};

// Feeds the low bytes lowest first, so the checksum does not depend on the host's byte order:
// 0x0102 with bytes = 4 goes in as 02 01 00 00. bytes may be at most 8.
void CrcLittleEndian(uint32_t* crc, uint64_t value, int bytes) {
  uint8_t b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  CRC32_ProcessBuffer(crc, b, static_cast<size_t>(bytes));
}

// The texts are joined without a separator, so "ab" with "c" and "a" with "bc" get the same key.
// The key alone therefore does not identify a file; the texts and subOffset stay part of the
// identity.
uint32_t KeyOf(std::string_view fileName, std::string_view pathId) {
  CRC32_t crc;
  CRC32_Init(&crc);
  CRC32_ProcessBuffer(&crc, fileName.data(), fileName.size());
  CRC32_ProcessBuffer(&crc, pathId.data(), pathId.size());
  CRC32_Final(&crc);
  return crc;
}

// The bare file name of a store's archive ("pak01_003.qpk"), as block records name it.
void ArchiveFileName(const CPackedStore* store, int archiveIndex, char* dest, int destSize) {
  char full[QPK_MAX_PATH * 2];
  store->ComposeArchiveName(archiveIndex, full, sizeof(full));
  Q_NormalizeSeparators(full, '\\');
  Q_CopyString(dest, Q_LastComponent(full), destSize);
}

}  // namespace

void TrackerNormalizeName(const char* name, char* dest, int destSize) {
  Q_CopyString(dest, name ? name : "", destSize);
  // Separators are unified before dot segments are resolved, because that step is told to look for
  // '\' only. "Sound/A.WAV" ends up as "sound\a.wav".
  Q_NormalizeSeparators(dest, '\\');
  Q_ResolveDotSegments(dest, '\\', true);
  Q_ToLower(dest);
}

CFileTracker2::CFileTracker2() : m_newWork(false), m_workDone(false) {}

CFileTracker2::~CFileTracker2() { StopWorker(); }

// The view points into out's own buffers, so a copied NormalKey would still refer to the source.
// Names are lowered and path IDs raised, which makes lookups ignore case.
void CFileTracker2::MakeNormalKey(const char* fileName, const char* pathId, int32_t subOffset, NormalKey* out) {
  TrackerNormalizeName(fileName, out->fileName, sizeof(out->fileName));
  Q_CopyString(out->pathId, pathId ? pathId : "", sizeof(out->pathId));
  Q_ToUpper(out->pathId);
  out->view = {0, subOffset, out->fileName, out->pathId};
  out->view.key = KeyOf(out->view.fileName, out->view.pathId);
}

TrackedFile_t* CFileTracker2::Find(const TrackedFileKeyView_t& key) {
  auto found = m_tree.find(key);
  return found == m_tree.end() ? nullptr : &m_records[found->second];
}

uint32_t CFileTracker2::FindOrAdd(const char* fileName, const char* pathId, int32_t subOffset, uint64_t size,
                                  bool alwaysReport, bool listForReport) {
  NormalKey key;
  MakeNormalKey(fileName, pathId, subOffset, &key);
  return FindOrAdd(key, size, alwaysReport, listForReport);
}

// For a record that exists, size and alwaysReport are ignored and only a missing listing is made
// good. Callers that need those fields changed set them afterwards, as NotePackedStoreFileOpened
// does with size.
uint32_t CFileTracker2::FindOrAdd(const NormalKey& key, uint64_t size, bool alwaysReport, bool listForReport) {
  if (TrackedFile_t* record = Find(key.view)) {
    if (listForReport && record->reportNode == TRACKER_INVALID_NODE) AppendToReports(*record);
    return record->index;
  }
  const uint32_t index = static_cast<uint32_t>(m_records.size());
  // The view may point into a caller's stack buffers, so the texts are copied. The record must
  // take its copy before the tree gets the moved original.
  TrackedFileKey_t owned{key.view.key, key.view.subOffset, std::string(key.view.fileName),
                         std::string(key.view.pathId)};
  TrackedFile_t& record = m_records.emplace_back(owned, index);
  record.size = size;
  record.alwaysReport = alwaysReport;
  record.running.lengthOrCrc = 0xFFFFFFFFu;  // CRC-32 initial value
  MD5_Init(&record.md5State);
  m_tree.emplace(std::move(owned), index);
  if (listForReport) AppendToReports(record);
  return index;
}

void CFileTracker2::AppendToReports(TrackedFile_t& record) { record.reportNode = m_reports.AddToTail(record.index); }

TrackedFile_t* CFileTracker2::FindByFile(CStdFilesystemFile* file) {
  FileMapShard& shard = ShardOf(file);
  std::lock_guard<std::mutex> lock(shard.lock);
  auto it = shard.map.find(file);
  return it == shard.map.end() ? nullptr : it->second;
}

void CFileTracker2::NoteFileOpened(const char* fileName, const char* pathId, int storeId, CStdFilesystemFile* file,
                                   int64_t size) {
  NormalKey key;
  MakeNormalKey(fileName, pathId, 0, &key);
  TrackedFile_t* record;
  {
    // A file opened before (the common case) is found without the table lock's
    // writer side.
    ReadLock table(m_tableLock);
    record = Find(key.view);
    if (record && record->reportNode == TRACKER_INVALID_NODE) record = nullptr;  // to be listed: below
  }
  if (!record) {
    WriteLock table(m_tableLock);
    // Looks the key up again: between the two locks another thread may have added or listed the
    // record, and FindOrAdd then returns the existing one.
    record = &m_records[FindOrAdd(key, static_cast<uint64_t>(size), false, true)];
  }
  {
    CAutoFastLock lock(record->lock);
    record->storeId = storeId;
  }
  // A zip entry has no backend file of its own (null): nothing would ever read or
  // close through such an entry, so none is kept.
  if (!file) return;
  FileMapShard& shard = ShardOf(file);
  std::lock_guard<std::mutex> lock(shard.lock);
  shard.map.emplace(file, record);
}

void CFileTracker2::NotePackedStoreFileOpened(const char* fileName, const char* pathId, int storeId,
                                              const PackedStoreFileHandle_t& handle) {
  if (!handle.store) return;
  const int packId = handle.store->PackId();
  WriteLock table(m_tableLock);
  if (packId < 1 || static_cast<size_t>(packId - 1) >= m_records.size()) return;  // store not registered
  TrackedFile_t& record = m_records[FindOrAdd(fileName, pathId, 0, handle.size, false, false)];
  record.fromPackedStore = true;
  {
    CAutoFastLock lock(record.lock);
    record.size = handle.size;
    record.packId = packId;
    record.archiveIndex = handle.archiveIndex;
    record.storeId = storeId;
  }
  m_packedLocations.emplace(packId, handle.archiveIndex, handle.offset);
  const uint64_t first = handle.offset / kBlockSize * kBlockSize;
  // The sum is taken in 64 bits, and last is the block holding the end offset. An entry at
  // 0x180000 of size 0x100000 gives first = 0x100000 and last = 0x200000, so two blocks are
  // indexed.
  const uint64_t last = (uint64_t(handle.offset) + handle.size) / kBlockSize * kBlockSize;
  for (uint64_t block = first; block <= last; block += kBlockSize) {
    const auto key = std::make_tuple(handle.archiveIndex, static_cast<uint32_t>(block), packId);
    if (m_blockIndex.count(key)) continue;
    char archive[MAX_PATH];
    ArchiveFileName(handle.store, handle.archiveIndex, archive, sizeof(archive));
    m_blockIndex.emplace(key, FindOrAdd(archive, "GAME", static_cast<int32_t>(block), 0, true, true));
  }
}

void CFileTracker2::NoteRefusedFile(const char* fileName, const char* pathId, int /*storeId*/) {
  WriteLock table(m_tableLock);
  TrackedFile_t& record = m_records[FindOrAdd(fileName, pathId, 0, 0, false, false)];
  CAutoFastLock lock(record.lock);
  record.refused = true;
}

void CFileTracker2::NoteRead(const void* buffer, int bytesRead, CStdFilesystemFile* file) {
  TrackedFile_t* record = FindByFile(file);
  if (!record) {
    m_unknownReads.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (bytesRead < 0) return;
  const uint64_t n = static_cast<uint64_t>(bytesRead);
  CAutoFastLock lock(record->lock);
  if (record->final.kind == 1) return;
  record->running.byteCount += bytesRead;
  // A read that covers the file from position 0 is enough on its own, whatever was read before; 0
  // bytes from an empty file qualify too.
  const bool whole = record->position == 0 && n == record->size;
  if (whole) MD5_Init(&record->md5State);  // the whole file arrived in one read
  MD5_ProcessBuffer(&record->md5State, buffer, n);
  if (record->position == record->contiguous) record->contiguous += n;
  // Reads in pieces complete the hash only if they ran front to back with no byte read twice. With
  // size 100, reads of 60 and 40 give contiguous = 100 and byteCount = 100. Reading 60, seeking to
  // 0 and reading 60 and 40 gives byteCount = 160, so the MD5 stays partial.
  const bool complete = whole || (record->contiguous == record->size &&
                                  static_cast<int64_t>(record->running.byteCount) ==
                                      static_cast<int64_t>(record->size));
  if (complete) {
    MD5_Final(record->running.md5, &record->md5State);
    record->running.lengthOrCrc = static_cast<uint32_t>(record->size);
    record->running.kind = 1;
    record->final = record->running;
  } else {
    // An unfinished record is described by where its reads began, so the start position goes in
    // before position is advanced.
    CrcLittleEndian(&record->running.lengthOrCrc, record->position, 8);
  }
  record->position += n;
}

void CFileTracker2::NoteSeek(CStdFilesystemFile* file, int64_t offset, int origin) {
  TrackedFile_t* record = FindByFile(file);
  if (!record) return;
  CAutoFastLock lock(record->lock);
  if (record->final.kind == 1) return;
  // The conversion to unsigned wraps for a negative offset, yet the sum comes out right: position
  // 100 with origin 1 and offset -20 becomes 80.
  if (origin == 0)
    record->position = static_cast<uint64_t>(offset);
  else if (origin == 1)
    record->position += static_cast<uint64_t>(offset);
  else if (origin == 2)
    record->position = record->size - static_cast<uint64_t>(offset);
  CrcLittleEndian(&record->running.lengthOrCrc, static_cast<uint64_t>(offset), 8);
  CrcLittleEndian(&record->running.lengthOrCrc, static_cast<uint32_t>(origin), 4);
}

void CFileTracker2::NoteClose(CStdFilesystemFile* file) {
  TrackedFile_t* record;
  {
    FileMapShard& shard = ShardOf(file);
    std::lock_guard<std::mutex> lock(shard.lock);
    auto it = shard.map.find(file);
    if (it == shard.map.end()) return;
    record = it->second;
    shard.map.erase(it);
  }
  CAutoFastLock lock(record->lock);
  // The next open starts reading at 0. md5State and byteCount are carried on, so bytes read before
  // the close still count against completion in pieces.
  record->position = 0;
  record->contiguous = 0;
}

// The id is the record index plus one, so the first record gives 1. Registering the same store
// again finds its record and returns the same id. Both hash states get it, so HashOf reports it
// either way.
int CFileTracker2::RegisterPackedStore(const char* storeFileName, const char* pathId) {
  WriteLock table(m_tableLock);
  TrackedFile_t& record = m_records[FindOrAdd(storeFileName, pathId, 0, 0, true, false)];
  const int packId = static_cast<int>(record.index) + 1;
  CAutoFastLock lock(record.lock);
  record.packId = packId;
  record.final.packId = record.running.packId = packId;
  record.final.archiveIndex = record.running.archiveIndex = -1;
  return packId;
}

// Takes a block hash that is already known, so the record is final without any reads. The offset
// must be the block's start for NotePackedStoreFileOpened to meet the same index entry.
void CFileTracker2::AddPackedStoreBlockHash(CPackedStore* store, int packId, int archiveIndex, uint32_t offset,
                                            uint32_t length, const uint8_t md5[16]) {
  char archive[MAX_PATH];
  ArchiveFileName(store, archiveIndex, archive, sizeof(archive));
  WriteLock table(m_tableLock);
  const uint32_t index = FindOrAdd(archive, "GAME", static_cast<int32_t>(offset), 0, true, true);
  m_blockIndex.emplace(std::make_tuple(archiveIndex, offset, packId), index);
  TrackedFile_t& record = m_records[index];
  record.alwaysReport = true;
  CAutoFastLock lock(record.lock);
  record.final.kind = 1;
  record.final.lengthOrCrc = length;
  record.final.byteCount = static_cast<int32_t>(length);
  memcpy(record.final.md5, md5, 16);
  record.final.packId = packId;
  record.final.archiveIndex = archiveIndex;
  record.size = kBlockSize;
}

FsFileHash_t CFileTracker2::HashOf(const TrackedFile_t& record) {
  if (record.final.kind == 1) return record.final;
  FsFileHash_t hash{};
  MD5Context_t copy = record.md5State;  // the running context stays as it is
  MD5_Final(hash.md5, &copy);
  hash.kind = 2;
  // Closes the CRC begun at 0xFFFFFFFF; with no read or seek mixed in the result is 0.
  hash.lengthOrCrc = record.running.lengthOrCrc ^ 0xFFFFFFFFu;
  hash.byteCount = record.running.byteCount;
  hash.packId = record.running.packId;
  hash.archiveIndex = record.running.archiveIndex;
  return hash;
}

// On 0 and 2 the output is left untouched, and hash may be null when only the state is wanted.
int CFileTracker2::GetTrackedFileHash(const char* pathId, const char* fileName, int subOffset, FsFileHash_t* hash) {
  if (!pathId || !fileName) return 0;
  // The texts are taken as given: callers pass the forms the report list gave them.
  TrackedFileKeyView_t key{0, subOffset, fileName, pathId};
  key.key = KeyOf(key.fileName, key.pathId);
  ReadLock table(m_tableLock);
  const TrackedFile_t* record = Find(key);
  if (!record) return 0;
  if (record->fromPackedStore) return 2;
  CAutoFastLock lock(record->lock);
  if (hash) *hash = HashOf(*record);
  return 1;
}

// Two passes put records with data ahead of those without, because TakeFilesToReport stops at the
// first that has nothing to tell. In the first pass alwaysReport records go to the head, so they
// end up in reverse tree order: A and C always reported, B ordinary and D without data give C, A,
// B, D.
void CFileTracker2::RebuildFileReportList() {
  WriteLock table(m_tableLock);
  m_reports.RemoveAll();
  for (TrackedFile_t& record : m_records) record.reportNode = TRACKER_INVALID_NODE;
  auto hasData = [](TrackedFile_t& record) {
    CAutoFastLock lock(record.lock);
    // Reads update records without the table lock, so even here the record's own lock is needed.
    return record.HasData();
  };
  for (const auto& [key, index] : m_tree) {
    TrackedFile_t& record = m_records[index];
    if (!hasData(record)) continue;
    if (record.alwaysReport)
      record.reportNode = m_reports.AddToHead(index);
    else if (!record.fromPackedStore && !record.id.pathId.empty())
      record.reportNode = m_reports.AddToTail(index);
  }
  for (const auto& [key, index] : m_tree) {
    TrackedFile_t& record = m_records[index];
    if (record.reportNode != TRACKER_INVALID_NODE) continue;
    if (record.alwaysReport || (!record.fromPackedStore && !record.id.pathId.empty()))
      record.reportNode = m_reports.AddToTail(index);
  }
}

int CFileTracker2::TakeFilesToReport(FsTrackedFileReport_t* reports, int maximum) {
  if (!reports) return 0;
  WriteLock table(m_tableLock);
  int count = 0;
  // A maximum of 0 or less takes nothing. A taken record is off the list until something lists it
  // again, such as NoteFileOpened or a rebuild.
  while (!m_reports.IsEmpty() && count < maximum) {
    const uint16_t node = m_reports.Head();
    TrackedFile_t& record = m_records[m_reports.Record(node)];
    CAutoFastLock lock(record.lock);
    m_reports.Remove(node);
    record.reportNode = TRACKER_INVALID_NODE;
    if (!record.HasData()) {  // nothing to tell yet: to the back, and stop
      record.reportNode = m_reports.AddToTail(record.index);
      break;
    }
    if (record.id.pathId.empty()) continue;
    FsTrackedFileReport_t& out = reports[count++];
    memset(&out, 0, sizeof(out));
    Q_CopyString(out.pathId, record.id.pathId.c_str(), sizeof(out.pathId));
    Q_CopyString(out.fileName, record.id.fileName.c_str(), sizeof(out.fileName));
    out.subOffset = record.id.subOffset;
    out.hash = HashOf(record);
  }
  return count;
}

void CFileTracker2::ForgetFileSource(const char* fileName, const char* pathId) {
  NormalKey key;
  MakeNormalKey(fileName, pathId, 0, &key);
  ReadLock table(m_tableLock);
  TrackedFile_t* record = Find(key.view);
  if (!record) return;
  CAutoFastLock lock(record->lock);
  record->storeId = 0;
  record->refused = false;
}

std::vector<CFileTracker2::SourceOfRecord> CFileTracker2::CollectSourcesForReload() {
  std::vector<SourceOfRecord> sources;
  ReadLock table(m_tableLock);
  for (const auto& [key, index] : m_tree) {
    TrackedFile_t& record = m_records[index];
    CAutoFastLock lock(record.lock);
    // A refusal is reported once, because the mark is cleared below, while a record with a nonzero
    // storeId comes back on each call until ForgetFileSource or a later open changes it.
    if (!record.refused && record.storeId == 0) continue;
    sources.push_back({record.id.fileName, record.refused, record.storeId});
    record.refused = false;
  }
  return sources;
}
