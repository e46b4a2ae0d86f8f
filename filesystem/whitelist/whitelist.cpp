// The whitelist: tracking mode, registration, the trust of search paths and the
// reload list built when the whitelist changes.
#include <cstring>

#include "core/basefilesystem.h"
#include "packs/packedstore.h"
#include "packs/packfile.h"
#include "rung0/dbg.h"
#include "whitelist/reloadlist.h"

void CBaseFileSystem::EnableWhitelistFileTracking(bool enable, bool cacheStoreHashes, bool recheck) {
  if (m_trackingMode.load() != -1) Error("CBaseFileSystem::EnableWhitelistFileTracking called more than once.");
  m_trackingMode.store(enable ? 1 : 0);
  if (enable && cacheStoreHashes) CheckPackedStoreHashes(cacheStoreHashes, recheck);
}

// Trusted: map packs, and packed stores whose signature verified at mount time
// with a key the whitelist trusts. Only while a whitelist is registered.
void CBaseFileSystem::RecomputeTrustedFlag(CSearchPathEntry& entry) {
  entry.m_trusted = false;
  IFileWhitelist* whitelist = m_whitelist.load();
  if (!whitelist) return;
  if (entry.IsMapPack()) {
    entry.m_trusted = true;
    return;
  }
  CPackedStoreRefCount* store = entry.PackedStore();
  if (!store || !store->m_signatureVerified) return;
  const std::vector<uint8_t>& key = store->PublicKey();
  for (int i = 0; i < whitelist->TrustedKeyCount(); ++i) {  // the count is asked again after each key
    int length = 0;
    const uint8_t* trusted = whitelist->GetTrustedKey(i, &length);
    if (trusted && length >= 0 && static_cast<size_t>(length) == key.size() &&
        memcmp(trusted, key.data(), key.size()) == 0) {
      entry.m_trusted = true;
      return;
    }
  }
}

void CBaseFileSystem::RegisterWhitelist(IFileWhitelist* whitelist, IFileList** reloadList) {
  if (reloadList) *reloadList = nullptr;
  if (whitelist) whitelist->AddReference();
  if (IFileWhitelist* old = m_whitelist.exchange(whitelist)) old->Release();
  {
    CAutoLock lock(m_searchPathMutex);
    for (CSearchPathEntry& entry : m_searchPaths) RecomputeTrustedFlag(entry);
    SearchPathsChanged();  // walks see the new flags
  }
  if (!reloadList) return;

  auto* list = new FileListToUnloadForWhitelistChange;
  for (const CFileTracker2::SourceOfRecord& source : m_tracker.CollectSourcesForReload()) {
    const char* name = source.fileName.c_str();
    if (source.wasRefused) {
      list->Add(name);
      continue;
    }
    if (source.storeId == 0 || !whitelist || whitelist->ClassifyFile(name) != 1) continue;
    bool trustedSource = false;
    {
      CAutoLock lock(m_searchPathMutex);
      for (const CSearchPathEntry& entry : m_searchPaths)
        if (entry.m_storeId == source.storeId) {
          trustedSource = entry.m_trusted;
          break;
        }
    }
    if (!trustedSource) list->Add(name);
  }
  if (list->IsEmpty()) {
    list->Release();
    return;
  }
  *reloadList = list;
}

int CBaseFileSystem::GetStoredValue() { return m_storedValue; }
void CBaseFileSystem::SetStoredValue(int value) { m_storedValue = value; }
void CBaseFileSystem::SetStoredOption(int value) { m_storedOption = value; }
