// Interface factories: how a host asks a module for an interface by version name.
#pragma once

// A module's factory: returns the interface registered under versionName, or null.
// When returnCode is not null it receives 0 on success and 1 when nothing matched.
using CreateInterfaceFn = void* (*)(const char* versionName, int* returnCode);
using InstantiateInterfaceFn = void* (*)();

enum { IFACE_OK = 0, IFACE_FAILED = 1 };

// One registered interface. Static records push themselves on the front of the
// module's list when constructed, so the list runs from the last registered to the
// first. Records are never removed; the list is read without locks after static
// initialisation.
class InterfaceReg {
 public:
  InterfaceReg(InstantiateInterfaceFn create, const char* versionName);

  InstantiateInterfaceFn m_CreateFn;
  const char* m_pName;
  InterfaceReg* m_pNext;
  static InterfaceReg* s_pInterfaceRegs;
};

// Walks the registration list of the calling module (exact, case-sensitive match).
void* CreateInterfaceInternal(const char* versionName, int* returnCode);

// Exposes the address of a static object (or of one of its base sub-objects).
#define EXPOSE_INTERFACE_GLOBALVAR(className, interfaceName, versionName, globalVar) \
  static void* __Create##className##interfaceName##_interface() {                    \
    return static_cast<interfaceName*>(&globalVar);                                   \
  }                                                                                   \
  static InterfaceReg __g_Create##className##interfaceName##_reg(                     \
      __Create##className##interfaceName##_interface, versionName)
