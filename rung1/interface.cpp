/*
 * Keeps a linked list of factories that add themselves on construction, and creates an interface
 * by exact version name; the newest registration is searched first.
 */
#include "rung1/interface.h"

#include <cstring>

// Constant-initialised, so static registration objects find a valid head.
InterfaceReg* InterfaceReg::s_pInterfaceRegs = nullptr;

InterfaceReg::InterfaceReg(InstantiateInterfaceFn create, const char* versionName)
    : m_CreateFn(create), m_pName(versionName), m_pNext(s_pInterfaceRegs) {
  s_pInterfaceRegs = this;
}

void* CreateInterfaceInternal(const char* versionName, int* returnCode) {
  for (InterfaceReg* reg = InterfaceReg::s_pInterfaceRegs; reg; reg = reg->m_pNext) {
    if (versionName && strcmp(reg->m_pName, versionName) == 0) {
      if (returnCode) *returnCode = IFACE_OK;
      return reg->m_CreateFn();
    }
  }
  if (returnCode) *returnCode = IFACE_FAILED;
  return nullptr;
}
