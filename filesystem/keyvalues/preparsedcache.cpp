#include "keyvalues/preparsedcache.h"

#include <cstring>

#include "qstdlib/ikeyvaluessystem.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/filenamehandletable.h"
#include "rung1/keyvalues.h"

namespace {

constexpr int32_t kSymbolUnknown = -2;
constexpr size_t kEntryBytes = 7;
constexpr size_t kFileBytes = 6;

// Bounds-checked little-endian reads over the file's bytes.
class CByteReader {
 public:
  CByteReader(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
  bool Has(size_t count) const { return count <= m_size - m_at; }
  bool Int32(int32_t* out) {
    if (!Has(4)) return false;
    uint32_t v = static_cast<uint32_t>(m_bytes[m_at]) | static_cast<uint32_t>(m_bytes[m_at + 1]) << 8 |
                 static_cast<uint32_t>(m_bytes[m_at + 2]) << 16 | static_cast<uint32_t>(m_bytes[m_at + 3]) << 24;
    m_at += 4;
    *out = static_cast<int32_t>(v);
    return true;
  }
  int16_t Int16At(size_t offset) const {
    return static_cast<int16_t>(static_cast<uint16_t>(m_bytes[m_at + offset] | m_bytes[m_at + offset + 1] << 8));
  }
  uint8_t ByteAt(size_t offset) const { return m_bytes[m_at + offset]; }
  const uint8_t* Here() const { return m_bytes + m_at; }
  void Skip(size_t count) { m_at += count; }
  // A count of records of recordBytes each that fits in what is left.
  bool Count(size_t recordBytes, int32_t* out) {
    return Int32(out) && *out >= 0 && static_cast<size_t>(*out) <= (m_size - m_at) / recordBytes;
  }

 private:
  const uint8_t* m_bytes;
  size_t m_size;
  size_t m_at = 0;
};

}  // namespace

void CPreparsedKeyValuesCache::Clear() {
  m_pool.clear();
  m_offsets.clear();
  m_lengths.clear();
  m_symbols.reset();
  m_entries.clear();
  m_files.clear();
}

bool CPreparsedKeyValuesCache::Load(const void* bytes, size_t size, CFileNameHandleTable& names,
                                    const char* sourceName) {
  Clear();
  static const uint8_t kNothing = 0;
  const char* problem = "bad magic";
  if (!Parse(bytes ? static_cast<const uint8_t*>(bytes) : &kNothing, bytes ? size : 0, names, &problem)) {
    Clear();
    Warning("KeyValues cache %s is not used: %s\n", sourceName ? sourceName : "", problem);
    return false;
  }
  return true;
}

bool CPreparsedKeyValuesCache::Parse(const uint8_t* bytes, size_t size, CFileNameHandleTable& names,
                                     const char** problem) {
  CByteReader in(bytes, size);
  int32_t version = 0;
  if (!in.Has(4) || memcmp(in.Here(), KEYVALUES_CACHE_MAGIC, 4) != 0) return *problem = "bad magic", false;
  in.Skip(4);
  if (!in.Int32(&version) || version != KEYVALUES_CACHE_VERSION) return *problem = "unknown version", false;

  int32_t stringCount = 0;
  if (!in.Count(4, &stringCount)) return *problem = "bad string count", false;
  m_offsets.resize(static_cast<size_t>(stringCount));
  for (int32_t& offset : m_offsets) in.Int32(&offset);
  int32_t poolSize = 0;
  if (!in.Count(1, &poolSize)) return *problem = "bad string pool size", false;
  m_pool.assign(in.Here(), in.Here() + poolSize);
  in.Skip(static_cast<size_t>(poolSize));
  m_lengths.reserve(m_offsets.size());
  for (int32_t offset : m_offsets) {
    const void* end = offset < 0 || offset >= poolSize
                          ? nullptr
                          : memchr(m_pool.data() + offset, 0, static_cast<size_t>(poolSize - offset));
    if (!end) return *problem = "string outside the pool", false;
    m_lengths.push_back(static_cast<uint32_t>(static_cast<const char*>(end) - (m_pool.data() + offset)));
  }
  auto validString = [stringCount](int index) { return index >= 0 && index < stringCount; };

  int32_t entryCount = 0;
  if (!in.Count(kEntryBytes, &entryCount)) return *problem = "bad entry count", false;
  m_entries.resize(static_cast<size_t>(entryCount));
  for (Entry& entry : m_entries) {
    entry.name = in.Int16At(0);
    entry.value = in.Int16At(2);
    entry.parent = in.Int16At(4);
    entry.block = in.ByteAt(6) == 1;
    in.Skip(kEntryBytes);
    if (!validString(entry.name) || (!entry.block && !validString(entry.value)))
      return *problem = "entry names a missing string", false;
    if (entry.parent < -1 || entry.parent >= entryCount) return *problem = "entry names a missing parent", false;
  }

  int32_t fileCount = 0;
  if (!in.Count(kFileBytes, &fileCount)) return *problem = "bad file count", false;
  for (int32_t i = 0; i < fileCount; ++i) {
    const int name = in.Int16At(0);
    const int first = in.Int16At(2);
    const int count = in.Int16At(4);
    in.Skip(kFileBytes);
    if (!validString(name)) return *problem = "file names a missing string", false;
    if (first < 0 || count < 0 || first + count > entryCount) return *problem = "file entries out of range", false;
    const FsFileNameHandle_t handle = names.AddFileName(String(name));
    if (handle) m_files.emplace(handle, FileRange{first, count});  // the first record of a name wins
  }

  m_symbols = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(stringCount));
  for (int32_t i = 0; i < stringCount; ++i) m_symbols[static_cast<size_t>(i)].store(kSymbolUnknown);
  return true;
}

int32_t CPreparsedKeyValuesCache::NameSymbol(int index) const {
  std::atomic<int32_t>& slot = m_symbols[static_cast<size_t>(index)];
  int32_t symbol = slot.load(std::memory_order_relaxed);
  if (symbol == kSymbolUnknown) {
    symbol = KeyValuesSystem()->SymbolForKeyName(String(index), true);
    slot.store(symbol, std::memory_order_relaxed);
  }
  return symbol;
}

bool CPreparsedKeyValuesCache::Fill(KeyValues* node, FsFileNameHandle_t file) const {
  auto found = m_files.find(file);
  if (found == m_files.end() || !node) return false;
  const FileRange range = found->second;
  // Per entry of the file: the node made for it and its last sub-key, so that
  // appending costs no walk. Reused between fills of one thread.
  struct Made {
    KeyValues* node;
    KeyValues* lastChild;
  };
  thread_local std::vector<Made> made;
  made.assign(static_cast<size_t>(range.count), Made{nullptr, nullptr});
  KeyValues* lastTop = nullptr;
  for (int i = 0; i < range.count; ++i) {
    const Entry& entry = m_entries[static_cast<size_t>(range.first + i)];
    if (entry.parent == -1) {
      KeyValues* key = node;
      if (i == 0) {
        // Keys the node already has stay in front of the cached ones.
        node->keyNameSymbol = NameSymbol(entry.name);
        KeyValues* child = node->firstChild;
        while (child && child->next) child = child->next;
        made[0].lastChild = child;
        lastTop = node;
        while (lastTop->next) lastTop = lastTop->next;
      } else {
        key = KeyValues::CreateWithSymbol(NameSymbol(entry.name));
        if (!key) return false;
        lastTop->next = key;
        lastTop = key;
      }
      made[static_cast<size_t>(i)].node = key;
      continue;
    }
    const int parent = entry.parent - range.first;
    if (parent < 0 || parent >= i || !made[static_cast<size_t>(parent)].node) return false;  // not made yet
    KeyValues* key = KeyValues::CreateWithSymbol(NameSymbol(entry.name));
    if (!key) return false;
    if (!entry.block) {
      const size_t length = m_lengths[static_cast<size_t>(entry.value)];
      key->stringValue = static_cast<char*>(g_pMemAlloc->Alloc(length + 1));
      if (key->stringValue) memcpy(key->stringValue, String(entry.value), length + 1);
      key->dataType = KeyValues::TYPE_STRING;
    }
    Made& up = made[static_cast<size_t>(parent)];
    (up.lastChild ? up.lastChild->next : up.node->firstChild) = key;
    up.lastChild = key;
    made[static_cast<size_t>(i)].node = key;
  }
  return true;
}

const char* CPreparsedKeyValuesCache::FirstKeyName(FsFileNameHandle_t file) const {
  auto found = m_files.find(file);
  if (found == m_files.end() || found->second.count == 0) return nullptr;
  return String(m_entries[static_cast<size_t>(found->second.first)].name);
}

std::vector<FsFileNameHandle_t> CPreparsedKeyValuesCache::Files() const {
  std::vector<FsFileNameHandle_t> files;
  files.reserve(m_files.size());
  for (const auto& [handle, range] : m_files) files.push_back(handle);
  return files;
}
