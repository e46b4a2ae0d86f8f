// Map-pack holds and the preload operations over the mounted packs.
#include "core/basefilesystem.h"
#include "packs/packfile.h"

// Main thread only; Begin and End must not run concurrently with each other.
void CBaseFileSystem::BeginMapPackHold() {
  if (m_mapPackHoldCount++ != 0) return;
  for (const CSearchPathEntry& entry : m_searchPaths) {
    if (!entry.IsMapPack()) continue;
    CPackFile* pack = entry.Pack();
    pack->AddRef();
    pack->AcquireFileCount();  // opens the map file if no entry has it open
    m_mapPackHolds.push_back(pack);
  }
}

void CBaseFileSystem::EndMapPackHold() {
  if (m_mapPackHoldCount == 0) return;  // unbalanced: nothing is held
  if (--m_mapPackHoldCount != 0) return;
  std::vector<CPackFile*> held;
  held.swap(m_mapPackHolds);
  for (CPackFile* pack : held) {
    pack->ReleaseFileCount();  // closes the map file unless entries are open
    pack->Release();
  }
}

void CBaseFileSystem::LoadPackPreloads() {
  // The snapshot's references keep every pack alive while it loads.
  for (const CSearchPathEntry& entry : SnapshotSearchPaths())
    if (CPackFile* pack = entry.Pack()) pack->LoadPreload();
  LoadKeyValuesCaches();
}

void CBaseFileSystem::FreePackPreloads() {
  for (const CSearchPathEntry& entry : SnapshotSearchPaths())
    if (CPackFile* pack = entry.Pack()) pack->DiscardPreload();
  FreeKeyValuesCaches();
}
