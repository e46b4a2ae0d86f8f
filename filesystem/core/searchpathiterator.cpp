#include "core/searchpathiterator.h"

#include <algorithm>

#include "core/basefilesystem.h"
#include "rung1/strtools.h"

// In line in the constructors for names: walks m_shared, or drops it when empty.
inline bool CSearchPathIterator::WalkSharedList() {
  if (!m_shared->empty()) {
    m_entries = m_shared.get();
    return true;
  }
  m_shared.reset();
  return false;
}

CSearchPathIterator::CSearchPathIterator(CBaseFileSystem* fs, const char* pathId, int filter) : m_filter(filter) {
  m_pathIdScratch[0] = '\0';
  m_fixedName[0] = '\0';
  SetPathId(CBaseFileSystem::InternPathId(pathId));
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
  SetPathId(CBaseFileSystem::InternPathId(pathId));
  const bool relative = name && !Q_IsRootedPath(name);
  if (relative) {
    m_shared = fs->SharedSearchPaths();
    m_fs = fs;
    m_relativeName = name;
    if (WalkSharedList()) return;
  }
  UsePlaceholder(relative);
}

// An open's walk: the shared list is taken straight into m_shared (no temporary),
// and the path buffers are left alone (the prefix scratch is never used here,
// and the fixed name is read only once the name given is fixed into it).
CSearchPathIterator::CSearchPathIterator(CBaseFileSystem* fs, RelativeName name, const char* pathId, int filter)
    : m_shared(fs->SharedSearchPaths()), m_filter(filter), m_fs(fs), m_relativeName(name.text) {
  if (!name.text) m_fixedName[0] = '\0';
  SetPathId(CBaseFileSystem::InternPathId(pathId));
  if (!WalkSharedList()) UsePlaceholder(true);
}

// An absolute (or null) name, or an empty list: one placeholder entry. Its path
// text is the requested path ID for an absolute name and "" for a relative one,
// so a relative name then resolves against the current directory.
void CSearchPathIterator::UsePlaceholder(bool relative) {
  m_placeholderRecord.requestOnly = false;
  m_placeholderRecord.pathId = m_pathId;
  m_placeholderRecord.pathIdText = PathSymbols().String(m_pathId);
  CSearchPathEntry placeholder;
  placeholder.m_storeId = -1;
  placeholder.SetPathIdRecord(&m_placeholderRecord);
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

bool CSearchPathIterator::StoreIdSearched(int storeId) const {
  const size_t inlineCount = m_visitedCount < kInlineStoreIds ? m_visitedCount : kInlineStoreIds;
  if (std::find(m_visitedInline, m_visitedInline + inlineCount, storeId) != m_visitedInline + inlineCount) return true;
  return std::find(m_visitedMore.begin(), m_visitedMore.end(), storeId) != m_visitedMore.end();
}

void CSearchPathIterator::RecordStoreIdPastInline(int storeId) {
  m_visitedMore.push_back(storeId);
  ++m_visitedCount;
}
