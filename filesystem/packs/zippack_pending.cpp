// The zip reader is not built in yet: zips are probed but cannot be mounted, and
// are left out silently as unreadable zips are.
#include "packs/packfile.h"

CPackFile* CreateZipPackFile(CBaseFileSystem*) { return nullptr; }
