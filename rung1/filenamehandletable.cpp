#include "rung1/filenamehandletable.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/stringhash.h"
#include "rung1/strtools.h"

namespace {

constexpr int kNameBufferSize = 260;  // MAX_PATH
constexpr int kMaxOverflowWarnings = 10;
std::atomic<int> g_overflowWarnings{0};

}  // namespace

// A normalised name and its split: dir is text[0, dirLength), keeping its
// trailing '\\'; the file part is the rest.
struct CFileNameHandleTable::SplitName {
  char text[kNameBufferSize];
  size_t dirLength;
  std::string_view Dir() const { return {text, dirLength}; }
  std::string_view File() const { return {text + dirLength}; }
};

CFileNameHandleTable::~CFileNameHandleTable() {
  for (char* s : m_strings) g_pMemAlloc->Free(s);
}

void CFileNameHandleTable::Split(const char* path, SplitName& out) {
  Q_CopyString(out.text, path, kNameBufferSize);
  // An unresolvable ".." is kept as far as it went; the name still gets a handle.
  Q_ResolveDotSegments(out.text, '\\', true);
  Q_ToLower(out.text);
  char dir[kNameBufferSize];
  Q_CopyDirectoryPart(out.text, dir, kNameBufferSize);
  out.dirLength = strlen(dir);
}

FsFileNameHandle_t CFileNameHandleTable::MakeHandle(Index dir, Index file) {
  // A missing half would make the handle invalid; report no handle at all.
  if (dir == kInvalidIndex || file == kInvalidIndex) return 0;
  return (static_cast<FsFileNameHandle_t>(file) + 1) << 16 | (static_cast<FsFileNameHandle_t>(dir) + 1);
}

// Every byte reaches the low bits (the slot) and the high bits (the tag).
uint64_t CFileNameHandleTable::Hash(std::string_view text) { return HashStringBytes(text); }

CFileNameHandleTable::Index CFileNameHandleTable::FindLocked(std::string_view text, uint64_t hash) const {
  if (m_slots.empty()) return kInvalidIndex;
  const size_t mask = m_slots.size() - 1;
  const auto tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (slot.index1 == 0) return kInvalidIndex;
    if (slot.tag != tag) continue;
    const size_t index = slot.index1 - 1;
    if (m_lengths[index] == text.size() && (text.empty() || memcmp(m_strings[index], text.data(), text.size()) == 0))
      return static_cast<Index>(index);
  }
}

void CFileNameHandleTable::PlaceLocked(uint64_t hash, Index index) {
  const size_t mask = m_slots.size() - 1;
  size_t i = hash & mask;
  while (m_slots[i].index1 != 0) i = (i + 1) & mask;
  m_slots[i] = {static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(index) + 1};
}

CFileNameHandleTable::Index CFileNameHandleTable::AddLocked(std::string_view text, uint64_t hash) {
  Index found = FindLocked(text, hash);
  if (found != kInvalidIndex) return found;
  if (m_strings.size() >= kInvalidIndex) {
    if (g_overflowWarnings.fetch_add(1, std::memory_order_relaxed) < kMaxOverflowWarnings) {
      Warning("CUtlLinkedList overflow! (exhausted index range)\n");
    }
    return kInvalidIndex;
  }
  char* copy = nullptr;
  if (!text.empty()) {
    copy = static_cast<char*>(g_pMemAlloc->Alloc(text.size() + 1));
    if (!copy) return kInvalidIndex;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  if ((m_strings.size() + 1) * 2 > m_slots.size()) {
    // Twice the slots, every part placed again.
    m_slots.assign(std::max<size_t>(64, m_slots.size() * 2), Slot{0, 0});
    for (size_t i = 0; i < m_strings.size(); ++i)
      PlaceLocked(Hash(std::string_view(m_strings[i] ? m_strings[i] : "", m_lengths[i])), static_cast<Index>(i));
  }
  auto index = static_cast<Index>(m_strings.size());
  m_strings.push_back(copy);
  m_lengths.push_back(static_cast<uint16_t>(text.size()));
  PlaceLocked(hash, index);
  return index;
}

FsFileNameHandle_t CFileNameHandleTable::FindSplit(const SplitName& name) {
  const uint64_t dirHash = Hash(name.Dir()), fileHash = Hash(name.File());
  m_lock.LockForRead();
  Index dir = FindLocked(name.Dir(), dirHash);
  Index file = FindLocked(name.File(), fileHash);
  m_lock.UnlockRead();
  return MakeHandle(dir, file);
}

FsFileNameHandle_t CFileNameHandleTable::FindFileName(const char* path) {
  if (!path) return 0;
  SplitName name;
  Split(path, name);
  return FindSplit(name);
}

FsFileNameHandle_t CFileNameHandleTable::AddFileName(const char* path) {
  if (!path) return 0;
  SplitName name;
  Split(path, name);
  if (FsFileNameHandle_t found = FindSplit(name)) return found;

  // Another thread may have added either part since; AddLocked looks again.
  const uint64_t dirHash = Hash(name.Dir()), fileHash = Hash(name.File());
  m_lock.LockForWrite();
  Index dir = AddLocked(name.Dir(), dirHash);  // directory part first
  Index file = AddLocked(name.File(), fileHash);
  m_lock.UnlockWrite();
  return MakeHandle(dir, file);
}

bool CFileNameHandleTable::String(FsFileNameHandle_t handle, char* dest, int destSize) {
  if (destSize > 0) dest[0] = '\0';
  uint32_t dir = handle & 0xFFFF;
  uint32_t file = handle >> 16;
  if (dir == 0 || file == 0) return false;
  const char* dirText = nullptr;
  const char* fileText = nullptr;
  m_lock.LockForRead();
  bool known = dir <= m_strings.size() && file <= m_strings.size();
  if (known) {
    dirText = m_strings[dir - 1];
    fileText = m_strings[file - 1];
  }
  m_lock.UnlockRead();
  if (!known) return false;  // not a handle of this table
  // The stored copies are immutable, so they are read outside the lock.
  Q_CopyString(dest, dirText, destSize);
  Q_AppendString(dest, fileText, destSize, -1);
  return true;
}
