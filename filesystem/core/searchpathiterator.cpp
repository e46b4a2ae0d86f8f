#include "core/searchpathiterator.h"

#include <algorithm>
#include <cstring>

#include "core/basefilesystem.h"
#include "rung1/strtools.h"

namespace {

// The symbol of a path ID, remembered per thread for the few texts a thread
// keeps asking for: interned texts are never removed, so a symbol once found
// stays right, and opens skip the symbol table's lock (a cache line all threads
// would otherwise share).
PathSymbol_t PathIdSymbol(const char* pathId) {
  if (!pathId) return PATH_SYMBOL_INVALID;
  struct Remembered {
    char text[24];
    PathSymbol_t symbol = PATH_SYMBOL_INVALID;
  };
  constexpr size_t kRemembered = 4;
  thread_local Remembered remembered[kRemembered];
  thread_local unsigned nextSlot = 0;
  const size_t length = strnlen(pathId, sizeof(Remembered::text));
  const bool fits = length < sizeof(Remembered::text);
  if (fits) {
    for (const Remembered& r : remembered)
      if (r.symbol != PATH_SYMBOL_INVALID && memcmp(r.text, pathId, length + 1) == 0) return r.symbol;
  }
  const PathSymbol_t symbol = CBaseFileSystem::InternPathId(pathId);
  if (fits && symbol != PATH_SYMBOL_INVALID) {
    Remembered& r = remembered[nextSlot++ % kRemembered];
    memcpy(r.text, pathId, length + 1);
    r.symbol = symbol;
  }
  return symbol;
}

}  // namespace

CSearchPathIterator::CSearchPathIterator(CBaseFileSystem* fs, const char* pathId, int filter) : m_filter(filter) {
  m_pathIdScratch[0] = '\0';
  m_fixedName[0] = '\0';
  m_pathId = PathIdSymbol(pathId);
  m_shared = fs->SharedSearchPaths();
  m_entries = m_shared.get();
}

CSearchPathIterator::CSearchPathIterator(CBaseFileSystem* fs, const char** fileName, const char* pathId,
                                         int filter)
    : m_filter(filter) {
  m_pathIdScratch[0] = '\0';
  m_fixedName[0] = '\0';
  const char* name = *fileName;
  if (name && name[0] == '/' && name[1] == '/') {
    fs->SplitPathIdPrefix(&name, &pathId, m_pathIdScratch);
    *fileName = name;
  }
  m_pathId = PathIdSymbol(pathId);
  const bool relative = name && !Q_IsRootedPath(name);
  if (relative) {
    m_shared = fs->SharedSearchPaths();
    m_fs = fs;
    m_relativeName = name;
    if (!m_shared->empty()) {
      m_entries = m_shared.get();
      return;
    }
    m_shared.reset();
  }
  // An absolute (or null) name, or an empty list: one placeholder entry. Its path
  // text is the requested path ID for an absolute name and "" for a relative one,
  // so a relative name then resolves against the current directory.
  m_placeholderRecord.requestOnly = false;
  m_placeholderRecord.pathId = m_pathId;
  m_placeholderRecord.pathIdText = PathSymbols().String(m_pathId);
  CSearchPathEntry placeholder;
  placeholder.m_storeId = -1;
  placeholder.m_pathIdRecord = &m_placeholderRecord;
  if (relative) {
    placeholder.m_pathSymbol = PathSymbols().AddString("");
    placeholder.m_pathText = PathSymbols().String(placeholder.m_pathSymbol);
  } else {
    placeholder.m_pathSymbol = m_pathId;
    placeholder.m_pathText = m_placeholderRecord.pathIdText;
  }
  m_placeholder.push_back(std::move(placeholder));
  m_entries = &m_placeholder;
}

const char* CSearchPathIterator::FixedName() {
  if (m_relativeName) {
    m_fs->FixUpPath(m_relativeName, m_fixedName, sizeof(m_fixedName));
    m_relativeName = nullptr;
  }
  return m_fixedName;
}

const CSearchPathEntry* CSearchPathIterator::Next() {
  while (m_next < m_entries->size()) {
    const CSearchPathEntry& entry = (*m_entries)[m_next++];
    if (m_filter == FILTER_CULLPACK && entry.Pack()) continue;
    if (m_filter == FILTER_CULLNONPACK && !entry.Pack()) continue;
    if (SkipsEntryForPathId(entry, m_pathId)) continue;
    if (!VisitStoreId(entry.m_storeId)) continue;
    return &entry;
  }
  return nullptr;
}

// False when the store ID was returned already; otherwise records it.
bool CSearchPathIterator::VisitStoreId(int storeId) {
  const size_t inlineCount = std::min(m_visitedCount, kInlineStoreIds);
  if (std::find(m_visitedInline, m_visitedInline + inlineCount, storeId) != m_visitedInline + inlineCount) return false;
  if (std::find(m_visitedMore.begin(), m_visitedMore.end(), storeId) != m_visitedMore.end()) return false;
  if (m_visitedCount < kInlineStoreIds)
    m_visitedInline[m_visitedCount] = storeId;
  else
    m_visitedMore.push_back(storeId);
  ++m_visitedCount;
  return true;
}
