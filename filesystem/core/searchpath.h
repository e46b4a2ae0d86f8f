// Search-path entries and path-ID records.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pathsymbols.h"

class CPackFile;
class CPackedStoreRefCount;

// One per distinct path ID ever used; lives until the file system is destroyed.
struct PathIdRecord_t {
  bool requestOnly = false;  // skipped by lookups that name no path ID
  PathSymbol_t pathId = PATH_SYMBOL_INVALID;
  const char* pathIdText = "";
};

// One search path. Held by value in the search-path list; a copy (an iterator's
// snapshot) holds its own reference to the pack, or else to the packed store.
class CSearchPathEntry {
 public:
  CSearchPathEntry();
  // An entry for the interned path text `pathSymbol` (no pack, no store).
  CSearchPathEntry(PathSymbol_t pathSymbol, PathIdRecord_t* pathIdRecord, int storeId);
  CSearchPathEntry(const CSearchPathEntry& other);
  CSearchPathEntry(CSearchPathEntry&& other) noexcept;
  CSearchPathEntry& operator=(const CSearchPathEntry& other);
  CSearchPathEntry& operator=(CSearchPathEntry&& other) noexcept;
  ~CSearchPathEntry();

  // Drops the references this entry holds (it then has no pack and no store).
  void ReleaseReferences();
  // Takes ownership of one reference of the caller.
  void AdoptPack(CPackFile* pack);
  void AdoptPackedStore(CPackedStoreRefCount* store);

  CPackFile* Pack() const { return m_pack; }
  CPackedStoreRefCount* PackedStore() const { return m_packedStore; }
  bool IsMapPack() const;
  // The record's path ID, kept in the entry: walks compare it for every entry.
  PathSymbol_t PathIdSymbol() const { return m_pathIdSymbol; }
  const char* PathIdText() const { return m_pathIdRecord ? m_pathIdRecord->pathIdText : ""; }
  bool IsRequestOnly() const { return m_pathIdRecord && m_pathIdRecord->requestOnly; }

  int m_storeId = 0;  // identity of the storage; walks visit each at most once
  PathIdRecord_t* m_pathIdRecord = nullptr;  // set with SetPathIdRecord
  void SetPathIdRecord(PathIdRecord_t* record);
  bool m_flag = false;  // always false; reported as path-type bit 4
  bool m_trusted = false;
  PathSymbol_t m_pathSymbol = PATH_SYMBOL_INVALID;
  const char* m_pathText = "";  // set with SetPathText, which keeps its length
  size_t PathTextLength() const { return m_pathTextLength; }
  void SetPathText(PathSymbol_t symbol, const char* text);
  // In a published copy of the list (LinkEntriesOfSamePathId): the distance to
  // the next entry with this entry's path ID, or to the end; 0 elsewhere, where a
  // walk steps to the next entry. Never copied or moved with the entry: a link is
  // only right in the list it was made for.
  uint32_t SamePathIdStep() const { return m_samePathIdStep; }

 private:
  void AddReferences();
  void CopyFields(const CSearchPathEntry& other);

  CPackFile* m_pack = nullptr;
  CPackedStoreRefCount* m_packedStore = nullptr;
  size_t m_pathTextLength = 0;  // strlen(m_pathText): joined with a name on every open
  PathSymbol_t m_pathIdSymbol = PATH_SYMBOL_INVALID;  // m_pathIdRecord->pathId (a record's never changes)
  uint32_t m_samePathIdStep = 0;
  friend void LinkEntriesOfSamePathId(std::vector<CSearchPathEntry>& entries);
};

// Links each entry of a list about to be published (and never changed after) to
// the next one with the same path ID, so that a walk for one ID passes over the
// other IDs' entries without looking at them.
void LinkEntriesOfSamePathId(std::vector<CSearchPathEntry>& entries);

// The path-ID rule: should a walk for path ID `requested` skip `entry`?
//  invalid: skip request-only entries; "BSP": keep only GAME map packs;
//  otherwise keep only entries with that path ID.
bool SkipsEntryForPathId(const CSearchPathEntry& entry, PathSymbol_t requested);
