#include "core/searchpathiterator.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/basefilesystem.h"
#include "rung1/strtools.h"

namespace {

// Symbols of the first few path IDs walks ask for, module-wide. The symbol
// table never forgets a text while the module is loaded, so a remembered symbol
// stays right; walks on many threads then find it without the table's lock (a
// cache line every open would otherwise write). Entries are published once,
// by pointer, and freed when the module unloads.
struct RememberedPathId {
  char text[24];
  PathSymbol_t symbol;
};
constexpr size_t kRememberedPathIds = 8;
std::atomic<RememberedPathId*> g_rememberedPathIds[kRememberedPathIds];
struct ForgetPathIdsAtUnload {
  ~ForgetPathIdsAtUnload() {
    for (auto& slot : g_rememberedPathIds) delete slot.exchange(nullptr);
  }
} g_forgetPathIdsAtUnload;

PathSymbol_t PathIdSymbol(const char* pathId) {
  if (!pathId) return PATH_SYMBOL_INVALID;
  const size_t length = strnlen(pathId, sizeof(RememberedPathId::text));
  const bool fits = length < sizeof(RememberedPathId::text);
  if (fits) {
    for (auto& slot : g_rememberedPathIds) {
      const RememberedPathId* r = slot.load(std::memory_order_acquire);
      if (!r) break;  // slots fill in order
      if (memcmp(r->text, pathId, length + 1) == 0) return r->symbol;
    }
  }
  const PathSymbol_t symbol = CBaseFileSystem::InternPathId(pathId);
  if (!fits || symbol == PATH_SYMBOL_INVALID) return symbol;
  auto* r = new RememberedPathId;
  memcpy(r->text, pathId, length + 1);
  r->symbol = symbol;
  for (auto& slot : g_rememberedPathIds) {
    RememberedPathId* expected = nullptr;
    if (slot.compare_exchange_strong(expected, r, std::memory_order_acq_rel)) return symbol;
    if (memcmp(expected->text, pathId, length + 1) == 0) break;  // another thread was first
  }
  delete r;  // already remembered, or no room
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
