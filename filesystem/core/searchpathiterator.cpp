#include "core/searchpathiterator.h"

#include <algorithm>

#include "core/basefilesystem.h"
#include "rung1/strtools.h"

CSearchPathIterator::CSearchPathIterator(CBaseFileSystem* fs, const char* pathId, int filter) : m_filter(filter) {
  m_pathIdScratch[0] = '\0';
  m_fixedName[0] = '\0';
  m_pathId = CBaseFileSystem::InternPathId(pathId);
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
  m_pathId = CBaseFileSystem::InternPathId(pathId);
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
  if (!relative) placeholder.SetPathText(m_pathId, m_placeholderRecord.pathIdText);  // a relative name keeps ""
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
  if (const CSearchPathEntry* unread = m_unread) {
    m_unread = nullptr;
    return unread;
  }
  const CSearchPathEntry* entry = m_entries->data() + m_next;
  const CSearchPathEntry* const end = m_entries->data() + m_entries->size();
  // Walks for one path ID (the usual case) pass over the entries of other IDs
  // with one comparison each; the other rules take SkipsEntryForPathId.
  const PathSymbol_t wanted = m_pathId;
  const bool plainId = wanted != PATH_SYMBOL_INVALID && wanted != g_PathIdBsp;
  for (; entry != end; ++entry) {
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
    m_next = static_cast<size_t>(entry + 1 - m_entries->data());
    return entry;
  }
  m_next = m_entries->size();
  return nullptr;
}

// False when the store ID was returned already; otherwise records it.
bool CSearchPathIterator::VisitStoreId(int storeId) {
  const size_t inlineCount = m_visitedCount < kInlineStoreIds ? m_visitedCount : kInlineStoreIds;
  for (size_t i = 0; i < inlineCount; ++i)
    if (m_visitedInline[i] == storeId) return false;
  if (m_visitedCount < kInlineStoreIds) {
    m_visitedInline[m_visitedCount++] = storeId;
    return true;
  }
  if (std::find(m_visitedMore.begin(), m_visitedMore.end(), storeId) != m_visitedMore.end()) return false;
  m_visitedMore.push_back(storeId);
  ++m_visitedCount;
  return true;
}
