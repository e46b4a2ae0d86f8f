// CPreparsedKeyValuesCache: key-values files parsed ahead of time, loaded from one
// cache file, that serve key-values loads without reading or parsing the text.
//
// Cache file (little-endian, no padding):
//
//   header   "QKVF", int32 version (1), int32 string count S
//   strings  S x int32 offset into the pool; int32 pool size P, then P bytes of
//            NUL-terminated strings
//   entries  int32 count E, then E x 7 bytes: int16 name string, int16 value
//            string, int16 parent entry (an index into the whole entry array; -1
//            for a top-level key), uint8 block flag (1: a block, no value)
//   files    int32 count F, then F x 6 bytes: int16 file-name string, int16 first
//            entry, int16 entry count
//
// A file's entries are consecutive, parents before children. The file is hostile
// input: every count, offset and index is checked before use, and a file that
// fails any check leaves the cache empty (with a warning naming it). All cached
// values are strings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "filesystem/filesystemtypes.h"

class CFileNameHandleTable;
class KeyValues;

constexpr char KEYVALUES_CACHE_MAGIC[4] = {'Q', 'K', 'V', 'F'};
constexpr int32_t KEYVALUES_CACHE_VERSION = 1;

class CPreparsedKeyValuesCache {
 public:
  CPreparsedKeyValuesCache() = default;
  CPreparsedKeyValuesCache(const CPreparsedKeyValuesCache&) = delete;
  CPreparsedKeyValuesCache& operator=(const CPreparsedKeyValuesCache&) = delete;

  // Takes the cache file's bytes; file names are entered in `names`. False (and
  // the cache stays empty) when the bytes fail a check; sourceName names the file
  // in the warning.
  bool Load(const void* bytes, size_t size, CFileNameHandleTable& names, const char* sourceName);

  bool IsEmpty() const { return m_fileCount == 0; }
  // Whether the cache holds the file (a handle of the file-name table).
  bool HasFile(FsFileNameHandle_t file) const { return FindFile(file) != nullptr; }
  // Fills node from the file's entries: its first top-level entry names node,
  // later top-level entries follow it, others become sub-keys with string values.
  // False when the file is not cached or an entry's parent was not made before it.
  bool Fill(KeyValues* node, FsFileNameHandle_t file) const;
  // The name of the file's first entry, or null when it is not cached.
  const char* FirstKeyName(FsFileNameHandle_t file) const;
  // The handles of every cached file (in no particular order).
  std::vector<FsFileNameHandle_t> Files() const;

 private:
  // One entry as fills read it. A file's entries are consecutive, and their values
  // are copied in the same order (m_values), so that a fill reads two sequential
  // streams instead of looking strings up across the pool.
  struct Entry {
    uint32_t value;   // offset of the NUL-terminated value from m_valueBase
    uint32_t length;  // of the value, without the NUL; kBlock for a block
    int32_t symbol;   // key-name symbol; kSymbolUnknown until a fill needs it (atomic)
    int16_t name;     // string index
    int16_t parent;   // entry index; -1 for a top-level key
  };
  static constexpr uint32_t kBlock = 0xFFFFFFFFu;
  static_assert(sizeof(Entry) == 16, "four entries to a cache line");
  // Open addressing by file-name handle (0 marks a free slot: no file has it).
  struct FileSlot {
    FsFileNameHandle_t handle;
    int32_t first;
    int32_t count;
  };

  bool Parse(const uint8_t* bytes, size_t size, CFileNameHandleTable& names, const char** problem);
  void AddFile(FsFileNameHandle_t handle, int first, int count);
  const FileSlot* FindFile(FsFileNameHandle_t file) const;
  const char* String(int index) const { return m_pool.data() + m_offsets[static_cast<size_t>(index)]; }
  // The key-name symbol of an entry's name, interned on first use (fills may run
  // on several threads; each computes the same symbol).
  int32_t NameSymbol(const Entry& entry) const;
  void Clear();

  std::vector<char> m_pool;
  std::vector<int32_t> m_offsets;
  std::unique_ptr<std::atomic<int32_t>[]> m_symbols;  // by string; kSymbolUnknown until used
  std::unique_ptr<Entry[]> m_entries;
  std::vector<char> m_values;  // the entries' values in entry order (when they fit the budget)
  const char* m_valueBase = nullptr;  // m_values, or the pool when the values stay there
  std::vector<FileSlot> m_fileSlots;  // power-of-two size, at most half full
  size_t m_fileCount = 0;
};
