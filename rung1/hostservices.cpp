// Rung1 connection step: fetches the host services this library uses, once per
// module load.
#include "qstdlib/icvar.h"
#include "rung1/convar.h"

namespace {

constexpr const char kProcessUtilsVersion[] = "QProcessUtils001";

bool s_bConnected = false;
ICvar* s_pCvarService = nullptr;  // the module's own copy of `cvar`
void* s_pProcessUtils = nullptr;  // kept, never used by this library

}  // namespace

void ConnectHostServices(CreateInterfaceFn* factories, int count) {
  // The flag is set before anything else: a second call does nothing, whatever the
  // first one found.
  if (s_bConnected) return;
  s_bConnected = true;
  if (count <= 0 || !factories) return;

  for (int i = 0; i < count; ++i) {
    CreateInterfaceFn factory = factories[i];
    if (!factory) continue;
    if (!s_pCvarService) {
      s_pCvarService = static_cast<ICvar*>(factory(CVAR_INTERFACE_VERSION, nullptr));
      cvar = s_pCvarService;
    }
    if (!s_pProcessUtils) s_pProcessUtils = factory(kProcessUtilsVersion, nullptr);
  }
}

void DisconnectHostServices() {
  if (!s_bConnected) return;
  s_pCvarService = nullptr;
  cvar = nullptr;
  s_pProcessUtils = nullptr;
  s_bConnected = false;
}

ICvar* ConVarService() { return s_pCvarService; }

void* HostProcessUtils() { return s_pProcessUtils; }
