#include "packs/zippackfile.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/basefilesystem.h"
#include "packs/zippackformat.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/lzmadecoder.h"
#include "rung1/strtools.h"
#include "settings/convars.h"

namespace {

constexpr int kLookupNameSize = 512;
// Bytes of the containing file scanned per read while looking for the end record.
constexpr uint64_t kEndScanChunk = 65536;
// Largest single read handed to ReadPackData (whose count is an int).
constexpr uint64_t kMaxSingleRead = 1u << 30;
// Decoding a compressed preload entry produces its first r + count bytes; beyond
// this the read goes to the file instead (bounds the scratch memory a hostile
// size can ask for).
constexpr uint64_t kMaxPreloadDecode = 64u << 20;

constexpr uint32_t kNameHashSeed = 0xAAAAAAAAu;
// One byte of the name hash: h * 33 + tolower(c), folding ASCII letters only.
constexpr uint32_t HashStep(uint32_t h, uint8_t c) {
  return h * 33 + (c >= 'A' && c <= 'Z' ? static_cast<uint32_t>(c + 32) : c);
}

void ReportIncompatible(const char* detail) { Warning("Incompatible pack file detected! %s\n", detail); }

// Heap block from the host allocator, freed on scope exit.
struct HostBlock {
  explicit HostBlock(size_t size) : p(static_cast<uint8_t*>(g_pMemAlloc->Alloc(size))) {}
  ~HostBlock() { g_pMemAlloc->Free(p); }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  uint8_t* p;
};

class CReadLock {
 public:
  explicit CReadLock(CThreadRWLock& lock) : m_lock(lock) { m_lock.LockForRead(); }
  ~CReadLock() { m_lock.UnlockRead(); }
  CReadLock(const CReadLock&) = delete;
  CReadLock& operator=(const CReadLock&) = delete;

 private:
  CThreadRWLock& m_lock;
};

class CWriteLock {
 public:
  explicit CWriteLock(CThreadRWLock& lock) : m_lock(lock) { m_lock.LockForWrite(); }
  ~CWriteLock() { m_lock.UnlockWrite(); }
  CWriteLock(const CWriteLock&) = delete;
  CWriteLock& operator=(const CWriteLock&) = delete;

 private:
  CThreadRWLock& m_lock;
};

}  // namespace

CPackFile* CreateZipPackFile(CBaseFileSystem* owner) { return new CZipPackFile(owner); }

CZipPackFile::CZipPackFile(CBaseFileSystem* owner) : CPackFile(owner) {}

CZipPackFile::~CZipPackFile() { FreePreloadLocked(); }

uint32_t CZipPackFile::HashName(const char* name) {
  uint32_t h = kNameHashSeed;
  for (const auto* p = reinterpret_cast<const uint8_t*>(name); *p; ++p) h = HashStep(h, *p);
  return h;
}

uint64_t CZipPackFile::ReadZip(uint64_t offset, void* dest, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    const int chunk = static_cast<int>(std::min(size - done, kMaxSingleRead));
    const int n = ReadPackData(-1, static_cast<uint8_t*>(dest) + done, chunk, chunk, offset + done);
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
    if (n < chunk) break;
  }
  return done;
}

bool CZipPackFile::FindEndRecord(uint64_t* position, uint8_t* record) {
  // The record closest to the end wins; the comment after it may be up to 64 KiB
  // and is scanned back over in chunks (candidates p run from size - 22 down to 0).
  using namespace ZipEndRecord;
  HostBlock buffer(kEndScanChunk + kSize - 1);
  if (!buffer.p) return false;
  uint64_t high = m_zipSize - kSize;  // highest candidate of the chunk
  for (;;) {
    const uint64_t low = high >= kEndScanChunk - 1 ? high - (kEndScanChunk - 1) : 0;
    const uint64_t got = ReadZip(low, buffer.p, high - low + kSize);
    for (uint64_t p = high + 1; p-- > low;) {
      const uint64_t at = p - low;
      if (at + kSize <= got && ReadLE32(buffer.p + at + kSignatureAt) == kSignature) {
        memcpy(record, buffer.p + at, kSize);
        *position = p;
        return true;
      }
    }
    if (low == 0) return false;
    high = low - 1;
  }
}

bool CZipPackFile::ReadDataOffset(uint32_t localHeaderOffset, uint32_t size, uint32_t* dataOffset) {
  using namespace ZipLocalHeader;
  *dataOffset = kDataOffsetInvalid;
  if (static_cast<uint64_t>(localHeaderOffset) + kSize > m_zipSize) return true;
  // Read past the pack-read monitor: the header is the reader's own bookkeeping.
  uint8_t header[kSize];
  if (ReadContainingFile(header, kSize, kSize, m_startOffset + localHeaderOffset, false) != kSize) return false;
  if (ReadLE32(header + kSignatureAt) != kSignature) return true;
  const uint64_t data = static_cast<uint64_t>(localHeaderOffset) + kSize + ReadLE16(header + kFileNameLengthAt) +
                        ReadLE16(header + kExtraFieldLengthAt);
  if (data + size > m_zipSize || data >= kDataOffsetInvalid) return true;
  *dataOffset = static_cast<uint32_t>(data);
  return true;
}

// Racing first lookups of one entry read the same header and store the same value.
uint32_t CZipPackFile::LoadDataOffset(int index) {
  return std::atomic_ref<uint32_t>(m_entries[static_cast<size_t>(index)].dataOffset).load(std::memory_order_relaxed);
}

bool CZipPackFile::ResolveDataOffset(int index, uint32_t* dataOffset) {
  PackFileEntry_t& entry = m_entries[static_cast<size_t>(index)];
  uint32_t value = LoadDataOffset(index);
  if (value == kDataOffsetUnresolved) {
    if (!ReadDataOffset(entry.localHeaderOffset, entry.size, &value)) return false;  // try again next time
    std::atomic_ref<uint32_t>(entry.dataOffset).store(value, std::memory_order_relaxed);
  }
  if (value == kDataOffsetInvalid) return false;
  *dataOffset = value;
  return true;
}

uint16_t CZipPackFile::PreloadIndexOfRecord(uint32_t record) const {
  if (!m_preloadSection.load(std::memory_order_relaxed) || record >= m_preloadMapCount) return ZipPreload::kNoEntry;
  const uint16_t value = ReadLE16(m_preloadMap + 2 * static_cast<size_t>(record));
  return value < m_preloadEntryCount ? value : ZipPreload::kNoEntry;
}

bool CZipPackFile::ParseDirectory(uint64_t zipSize, uint64_t startOffset) {
  if (zipSize == 0 || zipSize < static_cast<uint64_t>(ZipEndRecord::kSize)) return false;
  // Every length below is checked against the zip's size, so the size itself must
  // lie within the file: the scan for the end record and the buffers sized by
  // the directory then never go past real bytes.
  const uint64_t available = ContainingFileSize();
  if (startOffset > available || zipSize > available - startOffset) return false;
  m_swapBytes = false;
  m_bigEndian = false;
  m_zipSize = zipSize;
  m_startOffset = startOffset;
  m_entries.clear();
  m_hashes.clear();

  uint64_t endPosition;
  uint8_t end[ZipEndRecord::kSize];
  if (!FindEndRecord(&endPosition, end)) return false;
  const uint32_t total = ReadLE16(end + ZipEndRecord::kEntriesTotalAt);
  if (total == 0) return true;

  // The directory lies before its end record.
  const uint32_t directorySize = ReadLE32(end + ZipEndRecord::kDirectorySizeAt);
  const uint32_t directoryOffset = ReadLE32(end + ZipEndRecord::kDirectoryOffsetAt);
  if (static_cast<uint64_t>(directoryOffset) + directorySize > endPosition) {
    ReportIncompatible("");
    return false;
  }
  HostBlock directory(directorySize);
  if (!directory.p || ReadZip(directoryOffset, directory.p, directorySize) != directorySize) {
    ReportIncompatible("");
    return false;
  }
  const uint8_t* const dir = directory.p;

  using namespace ZipFileHeader;
  // Length of the record at pos including its name, extra field and comment; 0
  // when it does not fit in the directory.
  auto recordLength = [&](uint64_t pos) -> uint64_t {
    if (pos + kSize > directorySize) return 0;
    const uint64_t length = kSize + static_cast<uint64_t>(ReadLE16(dir + pos + kFileNameLengthAt)) +
                            ReadLE16(dir + pos + kExtraFieldLengthAt) + ReadLE16(dir + pos + kFileCommentLengthAt);
    return pos + length <= directorySize ? length : 0;
  };

  uint64_t pos = 0;
  uint32_t record = 0;
  {
    const size_t preloadNameLength = strlen(ZipPreload::kEntryName);
    const uint64_t length = recordLength(0);
    if (length && ReadLE16(dir + kFileNameLengthAt) == preloadNameLength &&
        Q_CompareNoCaseN(reinterpret_cast<const char*>(dir + kSize), ZipPreload::kEntryName,
                         static_cast<int>(preloadNameLength)) == 0) {
      m_preloadSize = ReadLE32(dir + kUncompressedSizeAt);
      uint32_t dataOffset;
      if (!ReadDataOffset(ReadLE32(dir + kLocalHeaderOffsetAt), m_preloadSize, &dataOffset) ||
          dataOffset == kDataOffsetInvalid) {
        m_preloadSize = 0;  // unusable: the section is ignored, the zip still mounts
      } else {
        m_preloadOffset = dataOffset;
      }
      LoadPreload();
      pos = length;
      record = 1;
    }
  }

  m_entries.reserve(total - record);
  m_names.clear();
  for (; record < total; ++record) {
    const uint64_t length = recordLength(pos);
    const bool signatureOk = pos + kSize <= directorySize && ReadLE32(dir + pos + kSignatureAt) == kSignature;
    const bool stored = pos + kSize <= directorySize && ReadLE16(dir + pos + kCompressionMethodAt) == 0;
    if (!length || !signatureOk || !stored) {
      // A record cut off by the end of the directory counts as one without a signature.
      ReportIncompatible(length && !stored ? " File is compressed" : "");
      m_entries.clear();
      m_hashes.clear();
      m_names.clear();
      return false;
    }
    const uint8_t* const r = dir + pos;
    const uint32_t nameLength = ReadLE16(r + kFileNameLengthAt);
    // The name ends at its length or at a NUL inside it; names are kept with '\\'.
    // The pool is bounded by the directory, which is bounded by the zip.
    const auto* nameBytes = reinterpret_cast<const char*>(r + kSize);
    const size_t usable = strnlen(nameBytes, nameLength);
    const size_t nameOffset = m_names.size();
    uint32_t hash = kNameHashSeed;
    for (size_t k = 0; k < usable; ++k) {
      const char c = nameBytes[k] == '/' ? '\\' : nameBytes[k];
      hash = HashStep(hash, static_cast<uint8_t>(c));
      m_names.push_back(c);
    }
    m_names.push_back('\0');
    Q_ToLower(m_names.data() + nameOffset);

    PackFileEntry_t entry;
    entry.dataOffset = kDataOffsetUnresolved;
    entry.size = ReadLE32(r + kUncompressedSizeAt);
    entry.nameHash = hash;
    entry.preloadIndex = PreloadIndexOfRecord(record);
    entry.nameOffset = static_cast<uint32_t>(nameOffset);
    entry.localHeaderOffset = ReadLE32(r + kLocalHeaderOffsetAt);
    m_entries.push_back(entry);
    pos += length;
  }

  // Stable: of two entries with the same name, the first in the directory wins.
  std::stable_sort(m_entries.begin(), m_entries.end(),
                   [](const PackFileEntry_t& a, const PackFileEntry_t& b) { return a.nameHash < b.nameHash; });
  m_hashes.resize(m_entries.size());
  for (size_t i = 0; i < m_entries.size(); ++i) m_hashes[i] = m_entries[i].nameHash;

  // A map pack's file is closed after mounting and reopened only for reads, so
  // its data offsets are all taken now; a zip file stays open and reads each
  // local header at the entry's first lookup.
  if (m_isMapPack) {
    uint32_t ignored;
    for (size_t i = 0; i < m_entries.size(); ++i) ResolveDataOffset(static_cast<int>(i), &ignored);
  }
  return true;
}

bool CZipPackFile::FindEntry(const char* name, int* index, uint64_t* dataOffset, uint32_t* size) {
  if (!name || m_entries.empty()) return false;
  // One pass: copy (cut), lower-case, '\\' separators, the hash, and whether a dot
  // segment (only a segment that starts with '.' can be one) occurs. Names are
  // compared in this form with the pack's own copies.
  char fixed[kLookupNameSize];
  uint32_t hash = kNameHashSeed;
  bool dotSegment = false;
  size_t length = 0;
  for (char previous = '\\'; length < sizeof(fixed) - 1 && name[length]; ++length) {
    char c = name[length];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c == '/') c = '\\';
    dotSegment = dotSegment || (c == '.' && previous == '\\');
    fixed[length] = c;
    hash = HashStep(hash, static_cast<uint8_t>(c));
    previous = c;
  }
  fixed[length] = '\0';
  if (dotSegment) {
    if (!Q_ResolveDotSegments(fixed, '\\', false)) return false;
    hash = HashName(fixed);
  }

  const auto first = std::lower_bound(m_hashes.begin(), m_hashes.end(), hash);
  for (auto it = first; it != m_hashes.end() && *it == hash; ++it) {
    const int found = static_cast<int>(it - m_hashes.begin());
    const PackFileEntry_t& entry = m_entries[static_cast<size_t>(found)];
    if (strcmp(m_names.data() + entry.nameOffset, fixed) != 0) continue;  // same hash, another name
    uint32_t offset;
    if (!ResolveDataOffset(found, &offset)) continue;
    *index = found;
    *dataOffset = m_startOffset + offset;
    *size = entry.size;
    return true;
  }
  return false;
}

bool CZipPackFile::DescribeEntry(int index, char* dest, int destSize) {
  if (index < 0 || index >= EntryCount()) {
    Q_CopyString(dest, "unknown", destSize);
    return false;
  }
  Q_CopyString(dest, m_names.data() + m_entries[static_cast<size_t>(index)].nameOffset, destSize);
  return true;
}

int CZipPackFile::ReadPackData(int index, void* dest, int destSize, int count, uint64_t offset) {
  if (index < 0) return CPackFile::ReadPackData(index, dest, destSize, count, offset);
  if (destSize >= 0 && count > destSize) count = destSize;
  if (count <= 0) return 0;
  const uint64_t zipOffset = offset - m_startOffset;
  if (index < EntryCount() && m_preloadSection.load(std::memory_order_acquire)) {
    const int served = ReadFromPreload(index, dest, count, zipOffset);
    if (served > 0) return served;
  }
  return CPackFile::ReadPackData(index, dest, destSize, count, zipOffset);
}

int CZipPackFile::ReadFromPreload(int index, void* dest, int count, uint64_t zipOffset) {
  CReadLock lock(m_preloadLock);
  if (!m_preloadSection.load(std::memory_order_relaxed)) return 0;
  const PackFileEntry_t& entry = m_entries[static_cast<size_t>(index)];
  if (entry.preloadIndex == ZipPreload::kNoEntry || entry.preloadIndex >= m_preloadEntryCount) return 0;
  const uint32_t dataOffset = LoadDataOffset(index);
  if (dataOffset == kDataOffsetUnresolved || dataOffset == kDataOffsetInvalid || zipOffset < dataOffset) return 0;
  const uint64_t r = zipOffset - dataOffset;  // position in the entry

  const uint8_t* e = m_preloadEntries + ZipPreload::kEntrySize * static_cast<size_t>(entry.preloadIndex);
  const uint32_t length = ReadLE32(e + ZipPreload::kEntryLengthAt);
  const uint32_t at = ReadLE32(e + ZipPreload::kEntryDataOffsetAt);
  if (static_cast<uint64_t>(at) + length > m_preloadDataSize) return 0;
  const uint8_t* bytes = m_preloadData + at;
  const bool report = fs_monitor_read_from_pack.GetInt() == 1;
  char name[MAX_PATH];

  if (LzmaHasIdentifier(bytes, length)) {
    LzmaHeader_t header;
    if (!LzmaReadHeader(bytes, length, &header)) return 0;
    const uint64_t wanted = r + static_cast<uint64_t>(count);
    if (wanted > header.uncompressedSize || wanted > kMaxPreloadDecode) return 0;
    if (report) {
      DescribeEntry(index, name, sizeof(name));
      Msg("Read From Pack: [Preload] Requested:%d, Compressed:%d, %s\n", count, static_cast<int>(length), name);
    }
    // The stream is decoded from its start up to the last byte asked for; a read
    // from the entry's start goes straight into the caller's buffer.
    if (r == 0) return LzmaDecode(bytes, length, dest, static_cast<size_t>(count)) ? count : 0;
    HostBlock scratch(static_cast<size_t>(wanted));
    if (!scratch.p || !LzmaDecode(bytes, length, scratch.p, static_cast<size_t>(wanted))) return 0;
    memcpy(dest, scratch.p + r, static_cast<size_t>(count));
    return count;
  }

  if (r + static_cast<uint64_t>(count) > length) return 0;
  if (report) {
    DescribeEntry(index, name, sizeof(name));
    Msg("Read From Pack: [Preload] Requested:%d, Total:%d, %s\n", count, static_cast<int>(length), name);
  }
  memcpy(dest, bytes + r, static_cast<size_t>(count));
  return count;
}

void CZipPackFile::LoadPreload() {
  CWriteLock lock(m_preloadLock);
  if (m_preloadSection.load(std::memory_order_relaxed) || m_preloadSize == 0) return;
  if (m_preloadOffset + m_preloadSize > m_zipSize) return;  // claims more than the zip holds
  auto* section = static_cast<uint8_t*>(g_pMemAlloc->Alloc(m_preloadSize));
  if (!section) return;
  // Short when the file is closed (a map pack outside a hold) or cut off.
  if (ReadZip(m_preloadOffset, section, m_preloadSize) != m_preloadSize || m_preloadSize < ZipPreload::kHeaderSize) {
    g_pMemAlloc->Free(section);
    return;
  }
  const uint64_t mapCount = ReadLE32(section + ZipPreload::kDirectoryEntriesAt);
  const uint64_t entryCount = ReadLE32(section + ZipPreload::kPreloadEntriesAt);
  const uint64_t entriesEnd = ZipPreload::kHeaderSize + ZipPreload::kEntrySize * entryCount;
  const uint64_t mapEnd = entriesEnd + 2 * mapCount;
  if (mapEnd > m_preloadSize) {
    g_pMemAlloc->Free(section);
    return;
  }
  m_preloadEntries = section + ZipPreload::kHeaderSize;
  m_preloadMap = section + entriesEnd;
  m_preloadData = section + mapEnd;
  m_preloadEntryCount = static_cast<uint32_t>(entryCount);
  m_preloadMapCount = static_cast<uint32_t>(mapCount);
  m_preloadDataSize = m_preloadSize - mapEnd;
  m_preloadSection.store(section, std::memory_order_release);
}

void CZipPackFile::DiscardPreload() {
  CWriteLock lock(m_preloadLock);
  FreePreloadLocked();
}

void CZipPackFile::FreePreloadLocked() {
  g_pMemAlloc->Free(m_preloadSection.exchange(nullptr, std::memory_order_acq_rel));
  m_preloadEntries = m_preloadMap = m_preloadData = nullptr;
  m_preloadEntryCount = m_preloadMapCount = 0;
  m_preloadDataSize = 0;
}
