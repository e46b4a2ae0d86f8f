// The zip reader is not built in yet: zips are probed but cannot be mounted, and
// are left out silently as unreadable zips are.
#include "core/basefilesystem.h"
#include "packs/packfile.h"

CPackFile* CreateZipPackFile(CBaseFileSystem*) { return nullptr; }

bool CBaseFileSystem::MountZipFile(const char*, const char*) { return false; }
void CBaseFileSystem::LoadPackPreloads() {}
void CBaseFileSystem::FreePackPreloads() {}
void CBaseFileSystem::BeginMapPackHold() {}
void CBaseFileSystem::EndMapPackHold() {}

#include "packs/packfilehandle.h"

int PackFileHandle_t::Read(void*, int, int) { return 0; }
int PackFileHandle_t::Seek(int64_t, int) { return 0; }
void PackFileHandle_t::Close() {}
