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
  CSearchPathIterator(const CSearchPathIterator&) = delete;
  CSearchPathIterator& operator=(const CSearchPathIterator&) = delete;

  // The next entry, or null at the end. Inline: an open calls it once per entry.
  const CSearchPathEntry* Next() {
    if (const CSearchPathEntry* unread = m_unread) {
      m_unread = nullptr;
      return unread;
    }
    const CSearchPathEntry* const begin = m_entries->data();
    const CSearchPathEntry* const end = begin + m_entries->size();
    // Walks for one path ID (the usual case) pass over the entries of other IDs
    // with one comparison each; the other rules take SkipsEntryForPathId.
    const PathSymbol_t wanted = m_pathId;
    const bool plainId = wanted != PATH_SYMBOL_INVALID && wanted != g_PathIdBsp;
    for (const CSearchPathEntry* entry = begin + m_next; entry != end; ++entry) {
      if (plainId) {
        if (entry->PathIdSymbol() != wanted) continue;
      } else if (SkipsEntryForPathId(*entry, wanted)) {
        continue;
      }
      if (m_filter != FILTER_NONE) {
        if (m_filter == FILTER_CULLPACK && entry->Pack()) continue;
        if (m_filter == FILTER_CULLNONPACK && !entry->Pack()) continue;
      }
      if (!VisitStoreId(entry->m_storeId)) continue;
      m_next = static_cast<size_t>(entry + 1 - begin);
      return entry;
    }
    m_next = m_entries->size();
    return nullptr;
  }
  // Gives back the entry Next() just returned: the next call returns it again.
  void Unread(const CSearchPathEntry* entry) { m_unread = entry; }
  // The name fixed up for searching (relative names only; "" otherwise). Fixed on
  // first use: callers that fixed the name themselves never pay for it. The name
  // given at construction must still be valid then.
  const char* FixedName();
  PathSymbol_t PathId() const { return m_pathId; }

 private:
  // The walk: the file system's shared copy of the list, or (for absolute names
  // and an empty list) the iterator's own placeholder.
  CSearchPathSnapshotRef m_shared;
  std::vector<CSearchPathEntry> m_placeholder;
  const std::vector<CSearchPathEntry>* m_entries = nullptr;
  // Store IDs returned so far: the first kInlineStoreIds in place (a walk of a
  // usual list allocates nothing), the rest in the vector. Each sets the bit of
  // its low 6 bits in m_visitedBits, so an ID whose bit is clear is new without
  // a search (IDs of one walk mostly differ there: they are handed out in turn).
  // False when the store ID was returned already; otherwise records it.
  bool VisitStoreId(int storeId) {
    const uint64_t bit = uint64_t{1} << (static_cast<unsigned>(storeId) & 63);
    if ((m_visitedBits & bit) || m_visitedCount >= kInlineStoreIds) return VisitStoreIdSearched(storeId, bit);
    m_visitedBits |= bit;
    m_visitedInline[m_visitedCount++] = storeId;
    return true;
  }
  bool VisitStoreIdSearched(int storeId, uint64_t bit);
  static constexpr size_t kInlineStoreIds = 16;
  int m_visitedInline[kInlineStoreIds];
  size_t m_visitedCount = 0;
  uint64_t m_visitedBits = 0;
  std::vector<int> m_visitedMore;
  PathIdRecord_t m_placeholderRecord;
  size_t m_next = 0;
  const CSearchPathEntry* m_unread = nullptr;
  int m_filter;
  PathSymbol_t m_pathId = PATH_SYMBOL_INVALID;
  char m_pathIdScratch[MAX_PATH];
  CBaseFileSystem* m_fs = nullptr;
  const char* m_relativeName = nullptr;  // set for relative names until fixed
  char m_fixedName[MAX_PATH];
};
