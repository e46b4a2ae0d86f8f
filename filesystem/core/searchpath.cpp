/*
 * Keeps the data of one search path and the reference counts that go with it. Copying takes a new
 * reference, moving hands over the source's, and the destructor gives back what is left, so
 * entries can sit by value in vectors and snapshots. Text and path ID are stored beside their
 * symbols, so a walk needs no lookup to compare them. Before a list is published, the entries are
 * linked by path ID; those left unlinked are judged by the path-ID rule at the end.
 */
#include "core/searchpath.h"

#include <algorithm>
#include <cstring>

#include "packs/packedstore.h"
#include "packs/packfile.h"

CSearchPathEntry::CSearchPathEntry() {
  const PathSymbol_t empty = PathSymbols().AddString("");
  SetPathText(empty, PathSymbols().String(empty));
}

CSearchPathEntry::CSearchPathEntry(PathSymbol_t pathSymbol, PathIdRecord_t* pathIdRecord, int storeId)
    : m_storeId(storeId) {
  SetPathIdRecord(pathIdRecord);
  SetPathText(pathSymbol, PathSymbols().String(pathSymbol));
}

void CSearchPathEntry::SetPathIdRecord(PathIdRecord_t* record) {
  m_pathIdRecord = record;
  m_pathIdSymbol = record ? record->pathId : PATH_SYMBOL_INVALID;
}

void CSearchPathEntry::SetPathText(PathSymbol_t symbol, const char* text) {
  m_pathSymbol = symbol;
  m_pathText = text;
  m_pathTextLength = strlen(text);
}

// Every field, the pack and store pointers included (the caller settles the references).
void CSearchPathEntry::CopyFields(const CSearchPathEntry& other) {
  m_storeId = other.m_storeId;
  m_pathIdRecord = other.m_pathIdRecord;
  m_pathIdSymbol = other.m_pathIdSymbol;
  m_flag = other.m_flag;
  m_trusted = other.m_trusted;
  m_pathSymbol = other.m_pathSymbol;
  m_pathText = other.m_pathText;
  m_pathTextLength = other.m_pathTextLength;
  m_samePathIdStep = 0;  // the copy's list links it again (or never)
  m_pack = other.m_pack;
  m_packedStore = other.m_packedStore;
}

CSearchPathEntry::CSearchPathEntry(const CSearchPathEntry& other) {
  CopyFields(other);
  AddReferences();
}

CSearchPathEntry::CSearchPathEntry(CSearchPathEntry&& other) noexcept {
  CopyFields(other);
  // The references now belong to this entry; clearing the source keeps its destructor from
  // releasing them a second time.
  other.m_pack = nullptr;
  other.m_packedStore = nullptr;
}

CSearchPathEntry& CSearchPathEntry::operator=(const CSearchPathEntry& other) {
  if (this != &other) {
    // The copy takes its references before the move assignment releases the old ones, so an object
    // held by both entries never drops to zero in between.
    CSearchPathEntry copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CSearchPathEntry& CSearchPathEntry::operator=(CSearchPathEntry&& other) noexcept {
  if (this != &other) {
    ReleaseReferences();
    CopyFields(other);
    other.m_pack = nullptr;
    other.m_packedStore = nullptr;
  }
  return *this;
}

CSearchPathEntry::~CSearchPathEntry() { ReleaseReferences(); }

// A copy references the pack or, when there is none, the packed store.
void CSearchPathEntry::AddReferences() {
  if (m_pack)
    m_pack->AddRef();
  else if (m_packedStore)
    m_packedStore->AddRef();
}

void CSearchPathEntry::ReleaseReferences() {
  // The member is cleared before Release, so nothing reached from a final release sees a pointer
  // to a dying pack.
  if (CPackFile* pack = m_pack) {
    m_pack = nullptr;
    pack->Release();
  }
  if (CPackedStoreRefCount* store = m_packedStore) {
    m_packedStore = nullptr;
    store->Release();
  }
}

void CSearchPathEntry::AdoptPack(CPackFile* pack) {
  // No AddRef here: the caller's reference becomes the entry's.
  if (m_pack) m_pack->Release();
  m_pack = pack;
}

void CSearchPathEntry::AdoptPackedStore(CPackedStoreRefCount* store) {
  if (m_packedStore) m_packedStore->Release();
  m_packedStore = store;
}

bool CSearchPathEntry::IsMapPack() const { return m_pack && m_pack->m_isMapPack; }

void LinkEntriesOfSamePathId(std::vector<CSearchPathEntry>& entries) {
  // Backwards: the nearest later entry of each path ID seen so far. Lists are
  // short (tens of entries) and hold a handful of IDs.
  struct Later {
    PathSymbol_t id;
    size_t index;
  };
  std::vector<Later> later;
  for (size_t i = entries.size(); i-- > 0;) {
    const PathSymbol_t id = entries[i].m_pathIdSymbol;
    // Without a later entry of the same ID the step leads to the end. For IDs A, B, A the steps
    // become 2, 2, 1: the first A reaches the second, and the others reach index 3, the end.
    size_t next = entries.size();
    auto it = std::find_if(later.begin(), later.end(), [id](const Later& l) { return l.id == id; });
    if (it != later.end()) {
      next = it->index;
      it->index = i;
    } else {
      later.push_back({id, i});
    }
    entries[i].m_samePathIdStep = static_cast<uint32_t>(next - i);
  }
}

bool SkipsEntryForPathId(const CSearchPathEntry& entry, PathSymbol_t requested) {
  if (requested == PATH_SYMBOL_INVALID) return entry.IsRequestOnly();
  if (requested == g_PathIdBsp) return !(entry.PathIdSymbol() == g_PathIdGame && entry.IsMapPack());
  return entry.PathIdSymbol() != requested;
}
