// The module's one exported function. (The other export, `cvar`, is defined by
// the utility library.)
#include "rung1/interface.h"

extern "C" __attribute__((visibility("default"))) void* CreateInterface(const char* versionName, int* returnCode) {
  return CreateInterfaceInternal(versionName, returnCode);
}
