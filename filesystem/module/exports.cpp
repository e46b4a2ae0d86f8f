// The module's one exported function. (The other export, `cvar`, is defined by
// the utility library.)
#include "qfs_version.h"
#include "rung1/interface.h"

// The module's version as a what-string ("@(#)" marker), so that tools can name
// the version of a module file without loading it; exports stay as they are.
extern "C" __attribute__((used)) const char g_QfsModuleVersion[] = "@(#)filesystem_stdio " QFS_VERSION;

extern "C" __attribute__((visibility("default"))) void* CreateInterface(const char* versionName, int* returnCode) {
  return CreateInterfaceInternal(versionName, returnCode);
}
