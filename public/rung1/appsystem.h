// Base implementations of the application-system face.
//
// Class chain of a module's app system (most derived first):
//   CRung1AppSystem<I> -> CRung0AppSystem<I> -> CBaseAppSystem<I> -> I
// The rung1 level connects the module's utility library to the host's services
// (console variables) once per module load; objects that must not do so clear
// m_connectsRung1 in their constructor.
#pragma once

#include "rung1/interface.h"

// Rung1 connection step: runs once per module load (see hostservices).
void ConnectHostServices(CreateInterfaceFn* factories, int count);
void DisconnectHostServices();

template <class IInterface>
class CBaseAppSystem : public IInterface {
 public:
  bool ConnectToHost(CreateInterfaceFn) override { return true; }
  void DisconnectFromHost() override {}
  void* LookupInterface(const char*) override { return nullptr; }
  int StartUp() override { return 1; }
  void Terminate() override {}
  bool ReservedQuery() override { return false; }
  void* ReservedLookup(void*) override { return nullptr; }
};

template <class IInterface>
class CRung0AppSystem : public CBaseAppSystem<IInterface> {};

template <class IInterface, int ConvarFlag = 0>
class CRung1AppSystem : public CRung0AppSystem<IInterface> {
 public:
  bool ConnectToHost(CreateInterfaceFn factory) override {
    if (m_connectsRung1) ConnectHostServices(&factory, 1);
    return true;
  }
  void DisconnectFromHost() override {
    if (m_connectsRung1) DisconnectHostServices();
  }

 protected:
  bool m_connectsRung1 = true;
};
