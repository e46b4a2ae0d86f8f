// Construction, start-up, termination and destruction of the file system.
#include <cstdlib>

#include "core/basefilesystem.h"
#include "filesystem/ifilewhitelist.h"
#include "rung1/convar.h"

IFileSystem* g_pFullFileSystem = nullptr;
CBaseFileSystem* g_pBaseFileSystem = nullptr;

CBaseFileSystem::CBaseFileSystem() {
  m_connectsRung1 = true;
  // The newest instance takes over both globals, replacing whichever one was there.
  g_pFullFileSystem = this;
  g_pBaseFileSystem = this;
}

CBaseFileSystem::~CBaseFileSystem() {
  FreeKeyValuesCaches();
  if (IFileWhitelist* whitelist = m_whitelist.exchange(nullptr)) whitelist->Release();
  for (CSearchPathEntry& entry : m_searchPaths) entry.m_trusted = false;
  m_searchPaths.clear();  // entries drop their pack references
  m_sharedSearchPaths.Publish(nullptr);
  for (PathIdRecord_t* record : m_pathIdRecords) delete record;
  m_pathIdRecords.clear();
  // Cleared only while it still points here: if a second instance was constructed meanwhile, the
  // globals are its own and must survive this destructor.
  if (g_pFullFileSystem == this) g_pFullFileSystem = nullptr;
  if (g_pBaseFileSystem == this) g_pBaseFileSystem = nullptr;
}

int CBaseFileSystem::StartUp() {
  if (ConVarService() && m_connectsRung1) ConVar_Register(0, nullptr);

  g_PathIdBsp = PathSymbols().AddString("BSP");
  g_PathIdGame = PathSymbols().AddString("GAME");

  if (getenv("fs_debug")) m_fsDebug = true;
  m_tracker.AllowWorker();
  // Fails only when -fs_log names a file that cannot be opened; without that option it succeeds.
  // The 0 is returned before m_async is started.
  if (!m_diagnostics.StartUp()) return 0;
  m_async.StartUp();
  return 1;
}

void CBaseFileSystem::Terminate() {
  // A map load in progress ends first, while its reads can still finish.
  if (g_pfnAbandonQueuedLoad) g_pfnAbandonQueuedLoad();
  m_async.Terminate();
  m_tracker.StopWorker();
  // Writes the batch's tail and closes it, so loose files opened after this are no longer logged;
  // the async work is ended first.
  m_diagnostics.Terminate();
  FreeKeyValuesCaches();
  ClearSearchPaths();
  if (ConVarService() && m_connectsRung1) ConVar_Unregister();
}
