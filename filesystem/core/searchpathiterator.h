// CSearchPathIterator: one walk over a snapshot of the search paths.
//
// The snapshot holds its own references, so the list may change and packs may be
// removed during the walk. Each store ID is returned at most once per walk, the
// first time it occurs in list order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/searchpath.h"
#include "core/searchpathsnapshot.h"
#include "filesystem/filesystemtypes.h"

class CBaseFileSystem;

class CSearchPathIterator {
 public:
  // Walk for a path ID (null: every entry not marked request-only).
  CSearchPathIterator(CBaseFileSystem* fs, const char* pathId, int filter);
  // Walk for a file name, which may carry a "//ID/" prefix (*fileName is advanced
  // past it). An absolute or null name yields one placeholder entry instead of
  // the list: store ID -1, no pack, the requested path ID as its path text.
  CSearchPathIterator(CBaseFileSystem* fs, const char** fileName, const char* pathId, int filter);
  // Walk for a name already split from its prefix, fixed and known to be
  // relative (an open's): as the constructor above, without looking at it again.
  struct RelativeName {
    const char* text;
  };
  CSearchPathIterator(CBaseFileSystem* fs, RelativeName name, const char* pathId, int filter);
  CSearchPathIterator(const CSearchPathIterator&) = delete;
  CSearchPathIterator& operator=(const CSearchPathIterator&) = delete;

  // The next entry, or null at the end. Inline: an open calls it once per entry.
  [[gnu::always_inline]] const CSearchPathEntry* Next() {
    const CSearchPathEntry* const begin = m_entries->data();
    const CSearchPathEntry* const end = begin + m_entries->size();
    const bool plainId = m_plainPathId;
    for (const CSearchPathEntry* entry = begin + m_next; entry != end;) {
      size_t step;
      const bool wanted = Wanted(*entry, plainId, &step) && !StoreIdSeen(entry->m_storeId);
      if (wanted) {
        RecordStoreId(entry->m_storeId);
        m_next = static_cast<size_t>(entry + step - begin);
        return entry;
      }
      entry += step;
    }
    m_next = m_entries->size();
    return nullptr;
  }
  // The entries the next calls of Next() would return, into run (at most max), as
  // long as accept(entry) takes them; the first it refuses (or the first past
  // max) is left for Next(). accept is asked only of an entry that is taken when
  // it agrees. Returns how many were taken. One loop for a run of entries: an
  // open asks a row of directories at once.
  template <class Accept>
  size_t CollectRun(const CSearchPathEntry** run, size_t max, Accept&& accept) {
    size_t count = 0;
    const CSearchPathEntry* const begin = m_entries->data();
    const CSearchPathEntry* const end = begin + m_entries->size();
    const bool plainId = m_plainPathId;
    const CSearchPathEntry* entry = begin + m_next;
    while (entry != end) {
      size_t step;
      if (Wanted(*entry, plainId, &step) && !StoreIdSeen(entry->m_storeId)) {
        if (count == max || !accept(*entry)) break;
        RecordStoreId(entry->m_storeId);
        run[count++] = entry;
      }
      entry += step;
    }
    m_next = static_cast<size_t>(entry - begin);
    return count;
  }
  // The name fixed up for searching (relative names only; "" otherwise). Fixed on
  // first use: callers that fixed the name themselves never pay for it. The name
  // given at construction must still be valid then.
  const char* FixedName();
  PathSymbol_t PathId() const { return m_pathId; }

 private:
  // Members in the order a walk uses them: an open's reads and writes stay on the
  // first lines of the object; the path buffers (rarely used) come last.
  // The walk: the file system's shared copy of the list, or (for absolute names
  // and an empty list) the iterator's own placeholder.
  CSearchPathSnapshotRef m_shared;
  const std::vector<CSearchPathEntry>* m_entries = nullptr;
  size_t m_next = 0;
  int m_filter;
  PathSymbol_t m_pathId = PATH_SYMBOL_INVALID;
  bool m_plainPathId = false;  // m_pathId names one ID (neither none nor "BSP")
  CBaseFileSystem* m_fs = nullptr;
  const char* m_relativeName = nullptr;  // set for relative names until fixed
  size_t m_visitedCount = 0;
  uint64_t m_visitedBits = 0;
  std::vector<int> m_visitedMore;
  std::vector<CSearchPathEntry> m_placeholder;
  PathIdRecord_t m_placeholderRecord;
  static constexpr size_t kInlineStoreIds = 16;
  int m_visitedInline[kInlineStoreIds];
  // Walks for one path ID (the usual case) pass over the entries of other IDs
  // with one comparison each, or (in a linked copy) not at all once on one of
  // their own; the other rules take SkipsEntryForPathId.
  void SetPathId(PathSymbol_t pathId) {
    m_pathId = pathId;
    m_plainPathId = pathId != PATH_SYMBOL_INVALID && pathId != g_PathIdBsp;
  }
  // Whether the path-ID rule and the filter take the entry; *step: how far the
  // next entry to look at is. From an entry of a plain walk's own ID that is the
  // next one of that ID (the entries between have other IDs); else the next.
  bool Wanted(const CSearchPathEntry& entry, bool plainId, size_t* step) const {
    const PathSymbol_t wanted = m_pathId;
    *step = 1;
    if (plainId) {
      if (entry.PathIdSymbol() != wanted) return false;
      if (const uint32_t link = entry.SamePathIdStep()) *step = link;
    } else if (SkipsEntryForPathId(entry, wanted)) {
      return false;
    }
    const int filter = m_filter;
    if (filter == FILTER_NONE) return true;
    return filter == FILTER_CULLPACK ? !entry.Pack() : filter != FILTER_CULLNONPACK || entry.Pack();
  }
  // Store IDs returned so far: the first kInlineStoreIds in place (a walk of a
  // usual list allocates nothing), the rest in the vector. Each sets the bit of
  // its low 6 bits in m_visitedBits, so an ID whose bit is clear is new without
  // a search (IDs of one walk mostly differ there: they are handed out in turn).
  bool StoreIdSeen(int storeId) const {
    return (m_visitedBits & StoreIdBit(storeId)) && StoreIdSearched(storeId);
  }
  void RecordStoreId(int storeId) {
    m_visitedBits |= StoreIdBit(storeId);
    if (m_visitedCount < kInlineStoreIds)
      m_visitedInline[m_visitedCount++] = storeId;
    else
      RecordStoreIdPastInline(storeId);
  }
  void RecordStoreIdPastInline(int storeId);
  static uint64_t StoreIdBit(int storeId) { return uint64_t{1} << (static_cast<unsigned>(storeId) & 63); }
  bool StoreIdSearched(int storeId) const;
  // Construction: the shared list (in m_shared) for a relative name (false when
  // it is empty), or the placeholder.
  bool WalkSharedList();
  void UsePlaceholder(bool relative);
  char m_pathIdScratch[MAX_PATH];
  char m_fixedName[MAX_PATH];
};
