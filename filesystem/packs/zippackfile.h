// CZipPackFile: the zip reader behind a pack file. Entries must be stored
// (compression method 0). An optional preload section (the zip's first entry,
// "__preload_section.pre") carries the first bytes of chosen entries, plain or
// LZMA-compressed, so that small leading reads are served from memory.
//
// The central directory and the preload section are untrusted: every length and
// offset is checked against the buffer or the zip it points into.
//
// An entry's data starts after its local header, whose name and extra-field
// lengths may differ from the central record's; the local header is read at the
// entry's first lookup (a map pack's: all while the directory is read, since its
// file is closed afterwards) and the offset kept.
//
// Threads: after ParseDirectory the entry table is read-only apart from each
// entry's data offset, which is filled in at first use (atomically; racing
// threads compute the same value). The preload section is guarded by
// m_preloadLock: reads share it, LoadPreload and DiscardPreload hold it
// exclusively. Lock order: m_preloadLock, then m_packLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "filesystem/filesystemtypes.h"
#include "packs/packfile.h"
#include "rung0/threadtools.h"

struct PackFileEntry_t {
  // Zip-relative offset of the data: kDataOffsetUnresolved until the local header
  // has been read, kDataOffsetInvalid when the entry cannot be read.
  uint32_t dataOffset;
  uint32_t size;      // uncompressedSize
  uint32_t nameHash;  // CZipPackFile::HashName of the name
  uint16_t preloadIndex;  // into the preload entries, 0xFFFF for none
  uint32_t nameOffset;         // of the entry's name in the pack's name pool
  uint32_t localHeaderOffset;  // relativeOffsetOfLocalHeader
};

class CZipPackFile final : public CPackFile {
 public:
  static constexpr uint32_t kDataOffsetUnresolved = 0;  // no data starts before byte 30
  static constexpr uint32_t kDataOffsetInvalid = 0xFFFFFFFF;

  explicit CZipPackFile(CBaseFileSystem* owner);
  ~CZipPackFile() override;

  bool ParseDirectory(uint64_t zipSize, uint64_t startOffset) override;
  // The name is lower-cased, given '\\' separators and its dot segments resolved
  // (a ".." above the top finds nothing); the hash is searched, and among entries
  // with that hash the one whose name equals the query is taken. An entry whose
  // local header is unusable is not found.
  bool FindEntry(const char* name, int* index, uint64_t* dataOffset, uint32_t* size) override;
  // Entry reads (index >= 0) take an absolute offset and are served from the
  // preload section when it holds the bytes; index -1 reads at a zip-relative offset.
  int ReadPackData(int index, void* dest, int destSize, int count, uint64_t offset) override;
  bool DescribeEntry(int index, char* dest, int destSize) override;
  void LoadPreload() override;
  void DiscardPreload() override;
  uint64_t GetStartOffset() const override { return m_startOffset; }

  // h = 0xAAAAAAAA, then h = h * 33 + tolower(c) per byte (ASCII folding, 32-bit).
  static uint32_t HashName(const char* name);

  // Inspection (tests, diagnostics).
  int EntryCount() const { return static_cast<int>(m_entries.size()); }
  const PackFileEntry_t& Entry(int index) const { return m_entries[static_cast<size_t>(index)]; }
  bool IsPreloadLoaded() const { return m_preloadSection.load(std::memory_order_acquire) != nullptr; }
  uint64_t PreloadOffset() const { return m_preloadOffset; }
  uint32_t PreloadSize() const { return m_preloadSize; }

 private:
  // Zip-relative reads of any length through ReadPackData(-1); bytes read.
  uint64_t ReadZip(uint64_t offset, void* dest, uint64_t size);
  // Finds the end record scanning back from the end; its position and bytes.
  bool FindEndRecord(uint64_t* position, uint8_t* record);
  // Data offset from the local header at localHeaderOffset, kDataOffsetInvalid
  // when the header or the data lies outside the zip or has no signature. False
  // when the header could not be read (nothing to cache).
  bool ReadDataOffset(uint32_t localHeaderOffset, uint32_t size, uint32_t* dataOffset);
  // The entry's data offset, reading its local header at first use.
  bool ResolveDataOffset(int index, uint32_t* dataOffset);
  uint32_t LoadDataOffset(int index);
  // Preload index of central-directory record i per the loaded section's map.
  uint16_t PreloadIndexOfRecord(uint32_t record) const;
  // Bytes served from the preload section, or 0 when it does not hold them.
  int ReadFromPreload(int index, void* dest, int count, uint64_t zipOffset);
  void FreePreloadLocked();

  std::vector<PackFileEntry_t> m_entries;  // sorted by nameHash
  // Every entry's name as read from the directory, with '\\' separators and
  // lower-cased like a query, NUL-terminated. The pack keeps its own names (rather
  // than interning them in the core's file-name table, whose index space one large
  // zip can use up) so that names with the same hash are always told apart.
  std::vector<char> m_names;
  // Their nameHash, searched apart from the entries: 4 bytes apiece, so a binary
  // search touches few cache lines.
  std::vector<uint32_t> m_hashes;
  uint64_t m_preloadOffset = 0;            // zip-relative offset of the section's data
  uint32_t m_preloadSize = 0;

  // The whole preload section once loaded (host allocator) and views into it.
  CThreadRWLock m_preloadLock;
  std::atomic<uint8_t*> m_preloadSection{nullptr};
  const uint8_t* m_preloadMap = nullptr;      // u16[m_preloadMapCount]
  const uint8_t* m_preloadEntries = nullptr;  // ZIP_PreloadDirectoryEntry[m_preloadEntryCount]
  const uint8_t* m_preloadData = nullptr;     // data area of m_preloadDataSize bytes
  uint32_t m_preloadMapCount = 0;
  uint32_t m_preloadEntryCount = 0;
  uint64_t m_preloadDataSize = 0;

  // Byte-order flags of the zip records: always clear (little-endian, no swap).
  bool m_swapBytes : 1 = false;
  bool m_bigEndian : 1 = false;
};
