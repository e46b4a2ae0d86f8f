#include "keyvalues/preparsedcache.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "qstdlib/ikeyvaluessystem.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/filenamehandletable.h"
#include "rung1/keyvalues.h"

namespace {

constexpr int32_t kSymbolUnknown = -2;
constexpr size_t kEntryBytes = 7;
constexpr size_t kFileBytes = 6;
// Values are copied in entry order unless the copies would pass this many bytes
// per byte of cache file (values shared by many entries); past it they are read
// from the pool. Either way a fill gives the same tree.
constexpr size_t kValueCopyBudget = 4;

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
  m_symbols.reset();
  m_entries.reset();
  m_values.clear();
  m_valueBase = nullptr;
  m_fileSlots.clear();
  m_fileCount = 0;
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
  std::vector<uint32_t> lengths;  // by string, without the NUL
  lengths.reserve(m_offsets.size());
  for (int32_t offset : m_offsets) {
    const void* end = offset < 0 || offset >= poolSize
                          ? nullptr
                          : memchr(m_pool.data() + offset, 0, static_cast<size_t>(poolSize - offset));
    if (!end) return *problem = "string outside the pool", false;
    lengths.push_back(static_cast<uint32_t>(static_cast<const char*>(end) - (m_pool.data() + offset)));
  }
  auto validString = [stringCount](int index) { return index >= 0 && index < stringCount; };

  int32_t entryCount = 0;
  if (!in.Count(kEntryBytes, &entryCount)) return *problem = "bad entry count", false;
  m_entries = std::make_unique<Entry[]>(static_cast<size_t>(entryCount));
  size_t copyBytes = 0;
  for (int32_t i = 0; i < entryCount; ++i) {
    Entry& entry = m_entries[static_cast<size_t>(i)];
    const int16_t value = in.Int16At(2);
    const bool block = in.ByteAt(6) == 1;
    entry.name = in.Int16At(0);
    entry.parent = in.Int16At(4);
    entry.symbol = kSymbolUnknown;
    in.Skip(kEntryBytes);
    if (!validString(entry.name) || (!block && !validString(value)))
      return *problem = "entry names a missing string", false;
    if (entry.parent < -1 || entry.parent >= entryCount) return *problem = "entry names a missing parent", false;
    entry.value = block ? 0 : static_cast<uint32_t>(m_offsets[static_cast<size_t>(value)]);
    entry.length = block ? kBlock : lengths[static_cast<size_t>(value)];
    if (!block) copyBytes += entry.length + 1;
  }
  m_valueBase = m_pool.data();
  if (copyBytes <= kValueCopyBudget * size && copyBytes <= kBlock) {
    m_values.resize(copyBytes);
    uint32_t at = 0;
    for (int32_t i = 0; i < entryCount; ++i) {
      Entry& entry = m_entries[static_cast<size_t>(i)];
      if (entry.length == kBlock) continue;
      memcpy(m_values.data() + at, m_valueBase + entry.value, entry.length + 1);
      entry.value = at;
      at += entry.length + 1;
    }
    m_valueBase = m_values.data();
  }

  int32_t fileCount = 0;
  if (!in.Count(kFileBytes, &fileCount)) return *problem = "bad file count", false;
  size_t slots = 16;
  while (slots < 2 * static_cast<size_t>(fileCount)) slots *= 2;
  m_fileSlots.assign(slots, FileSlot{0, 0, 0});
  for (int32_t i = 0; i < fileCount; ++i) {
    const int name = in.Int16At(0);
    const int first = in.Int16At(2);
    const int count = in.Int16At(4);
    in.Skip(kFileBytes);
    if (!validString(name)) return *problem = "file names a missing string", false;
    if (first < 0 || count < 0 || first + count > entryCount) return *problem = "file entries out of range", false;
    if (const FsFileNameHandle_t handle = names.AddFileName(String(name))) AddFile(handle, first, count);
  }

  m_symbols = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(stringCount));
  for (int32_t i = 0; i < stringCount; ++i) m_symbols[static_cast<size_t>(i)].store(kSymbolUnknown);
  return true;
}

namespace {
// A handle is the file part's index (high half) and the directory's (low half).
// Files of one directory entered one after the other land in neighbouring slots,
// so fills in the order the names were entered read the table as a stream.
size_t FileSlotOf(FsFileNameHandle_t handle, size_t mask) {
  return static_cast<size_t>((handle >> 16) + (handle & 0xFFFFu) * 0x9E3779B1u) & mask;
}

// Copies size bytes (at least 1) of a value, short ones without a library call.
void CopyValue(char* to, const char* from, size_t size) {
  if (size > 32) {
    memcpy(to, from, size);
  } else if (size >= 16) {
    char head[16], tail[16];
    memcpy(head, from, 16);
    memcpy(tail, from + size - 16, 16);
    memcpy(to, head, 16);
    memcpy(to + size - 16, tail, 16);
  } else if (size >= 8) {
    uint64_t head, tail;
    memcpy(&head, from, 8);
    memcpy(&tail, from + size - 8, 8);
    memcpy(to, &head, 8);
    memcpy(to + size - 8, &tail, 8);
  } else if (size >= 4) {
    uint32_t head, tail;
    memcpy(&head, from, 4);
    memcpy(&tail, from + size - 4, 4);
    memcpy(to, &head, 4);
    memcpy(to + size - 4, &tail, 4);
  } else {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}
}  // namespace

// Robin Hood placement: a slot's file never sits further from its home slot than
// the file displacing it would, so a lookup stops at the first slot whose file is
// nearer its home than the probe is, and a missing name costs a few probes even
// inside a long run of neighbouring files.
void CPreparsedKeyValuesCache::AddFile(FsFileNameHandle_t handle, int first, int count) {
  if (FindFile(handle)) return;  // the first record of a name wins
  const size_t mask = m_fileSlots.size() - 1;
  FileSlot moving{handle, first, count};
  size_t distance = 0;
  for (size_t at = FileSlotOf(handle, mask);; at = (at + 1) & mask, ++distance) {
    FileSlot& slot = m_fileSlots[at];
    if (slot.handle == 0) {
      slot = moving;
      ++m_fileCount;
      return;
    }
    const size_t held = (at - FileSlotOf(slot.handle, mask)) & mask;
    if (held < distance) {
      std::swap(slot, moving);
      distance = held;
    }
  }
}

const CPreparsedKeyValuesCache::FileSlot* CPreparsedKeyValuesCache::FindFile(FsFileNameHandle_t file) const {
  if (file == 0 || m_fileCount == 0) return nullptr;
  const size_t mask = m_fileSlots.size() - 1;
  size_t distance = 0;
  for (size_t at = FileSlotOf(file, mask);; at = (at + 1) & mask, ++distance) {
    const FileSlot& slot = m_fileSlots[at];
    if (slot.handle == file) return &slot;
    if (slot.handle == 0 || ((at - FileSlotOf(slot.handle, mask)) & mask) < distance) return nullptr;
  }
}

int32_t CPreparsedKeyValuesCache::NameSymbol(const Entry& entry) const {
  std::atomic_ref<int32_t> entrySymbol(const_cast<int32_t&>(entry.symbol));
  int32_t symbol = entrySymbol.load(std::memory_order_relaxed);
  if (symbol != kSymbolUnknown) return symbol;
  std::atomic<int32_t>& slot = m_symbols[static_cast<size_t>(entry.name)];
  symbol = slot.load(std::memory_order_relaxed);
  if (symbol == kSymbolUnknown) {
    symbol = KeyValuesSystem()->SymbolForKeyName(String(entry.name), true);
    slot.store(symbol, std::memory_order_relaxed);
  }
  entrySymbol.store(symbol, std::memory_order_relaxed);
  return symbol;
}

bool CPreparsedKeyValuesCache::Fill(KeyValues* node, FsFileNameHandle_t file) const {
  const FileSlot* found = FindFile(file);
  if (!found || !node) return false;
  const int first = found->first;
  const int count = found->count;
  // Per entry of the file: the node made for it and its last sub-key, so that
  // appending costs no walk. On the stack for the usual small files.
  struct Made {
    KeyValues* node;
    KeyValues* lastChild;
  };
  constexpr int kOnStack = 64;
  Made onStack[kOnStack];
  std::unique_ptr<Made[]> onHeap;
  Made* made = onStack;
  if (count > kOnStack) {
    onHeap = std::make_unique<Made[]>(static_cast<size_t>(count));
    made = onHeap.get();
  }
  const Entry* entries = m_entries.get() + first;
  IKeyValuesSystem* system = KeyValuesSystem();
  IMemAlloc* memory = g_pMemAlloc;
  KeyValues* lastTop = nullptr;
  for (int i = 0; i < count; ++i) {
    const Entry& entry = entries[i];
    if (entry.parent == -1) {
      if (i == 0) {
        // Keys the node already has stay in front of the cached ones.
        node->keyNameSymbol = NameSymbol(entry);
        KeyValues* child = node->firstChild;
        while (child && child->next) child = child->next;
        made[0] = Made{node, child};
        lastTop = node;
        while (lastTop->next) lastTop = lastTop->next;
        continue;
      }
      KeyValues* key = KeyValues::CreateWithSymbol(NameSymbol(entry), system);
      if (!key) return false;
      lastTop->next = key;
      lastTop = key;
      made[i] = Made{key, nullptr};
      continue;
    }
    // Every entry before this one has its node: a parent must be among them.
    const int parent = entry.parent - first;
    if (parent < 0 || parent >= i) return false;
    KeyValues* key = KeyValues::CreateWithSymbol(NameSymbol(entry), system);
    if (!key) return false;
    if (entry.length != kBlock) {
      key->stringValue = static_cast<char*>(memory->Alloc(entry.length + 1));
      if (key->stringValue) CopyValue(key->stringValue, m_valueBase + entry.value, entry.length + 1);
      key->dataType = KeyValues::TYPE_STRING;
    }
    Made& up = made[parent];
    (up.lastChild ? up.lastChild->next : up.node->firstChild) = key;
    up.lastChild = key;
    made[i] = Made{key, nullptr};
  }
  return true;
}

const char* CPreparsedKeyValuesCache::FirstKeyName(FsFileNameHandle_t file) const {
  const FileSlot* found = FindFile(file);
  if (!found || found->count == 0) return nullptr;
  return String(m_entries[static_cast<size_t>(found->first)].name);
}

std::vector<FsFileNameHandle_t> CPreparsedKeyValuesCache::Files() const {
  std::vector<FsFileNameHandle_t> files;
  files.reserve(m_fileCount);
  for (const FileSlot& slot : m_fileSlots)
    if (slot.handle) files.push_back(slot.handle);
  return files;
}
