// Shared helpers of the console-variable tests.
//
// The module-level registration state (list head, accessor, owner id, connection)
// lives for the whole process, so every test leaves it as it found it: fixtures
// unregister and disconnect on the way out, accessors are static, and objects the
// host holds are removed before they die. Each case also runs in its own process
// under ctest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qstdlib/hostfactory.h"
#include "qstdlib/icvar.h"
#include "rung1/convar.h"

// Table entry of a pointer to a virtual member function (Itanium C++ ABI on x86-64:
// the first word is 1 + the byte offset of the entry). -1 for a non-virtual one.
template <class PMF>
long VtableEntry(PMF pmf) {
  static_assert(sizeof(PMF) == 2 * sizeof(uintptr_t));
  uintptr_t words[2];
  memcpy(words, &pmf, sizeof(words));
  if (!(words[0] & 1)) return -1;
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// A service that records what the module asks of it, in order.
class RecordingCvar final : public ICvar {
 public:
  std::vector<std::string> log;
  int nextOwnerId = 40;
  bool canSetDirectly = true;
  std::vector<ConCommandBase*> added;

  ConCommandBase* FindCommandBase(const char*) override { return nullptr; }
  ConVar* FindVar(const char*) override { return nullptr; }
  ConCommand* FindCommand(const char*) override { return nullptr; }
  bool SetVarFromText(const char*, const char*) override { return false; }
  bool ExecuteCommandLine(const char*) override { return false; }
  int NewOwnerId() override {
    log.push_back("NewOwnerId");
    return nextOwnerId++;
  }
  void AddCommandBase(ConCommandBase* base) override {
    log.push_back(std::string("Add:") + base->Name());
    added.push_back(base);
  }
  void RemoveCommandBase(ConCommandBase*) override {}
  void RemoveOwnerCommands(int ownerId) override { log.push_back("RemoveOwner:" + std::to_string(ownerId)); }
  int CommandBaseCount() override { return 0; }
  ConCommandBase* CommandBaseAt(int) override { return nullptr; }
  bool HoldsCommandBase(const ConCommandBase*) override { return false; }
  int OwnerIdOf(const ConCommandBase*) override { return -1; }
  int OwnerCommandCount(int) override { return 0; }
  bool ResetVar(const char*) override { return false; }
  int RevertFlaggedVars(int) override { return 0; }
  int CompleteCommandLine(const char*, ICommandCompletionList*) override { return 0; }
  bool PrintVar(const char*) override { return false; }
  void AddChangeListener(FnChangeCallback_t) override {}
  void RemoveChangeListener(FnChangeCallback_t) override {}
  void NotifyValueChanged(ConVar* var, const char* oldText, float oldFloat) override {
    log.push_back(std::string("Notify:") + var->Name() + ":" + oldText + ":" + std::to_string(oldFloat));
  }
  bool SetVarFromFloat(const char*, float) override { return false; }
  bool SetVarFromInt(const char*, int) override { return false; }
  const char* VarText(const char*) override { return nullptr; }
  unsigned ChangeSerial() override { return 0; }
  void SetDirectSetsAllowed(bool) override {}
  int PendingDeferredSets() override { return 0; }
  int RunDeferredSets() override { return 0; }
  bool CanSetDirectly() override {
    log.push_back("CanSetDirectly");
    return canSetDirectly;
  }
  void DeferSetFloat(ConVar*, float value) override { log.push_back("DeferFloat:" + std::to_string(value)); }
  void DeferSetInt(ConVar*, int value) override { log.push_back("DeferInt:" + std::to_string(value)); }
  void DeferSetText(ConVar*, const char* text) override { log.push_back(std::string("DeferText:") + text); }
  void DiscardDeferredSets() override {}
  bool RegistrationDone() override {
    log.push_back("Done");
    return true;
  }
  int RegistrationDoneCount() override { return 0; }
};

// The real host service of qstdlib.
inline ICvar* HostCvar() {
  return static_cast<ICvar*>(QStdLib_CreateInterface(CVAR_INTERFACE_VERSION, nullptr));
}

// Connects the module-level state to a service for the length of a test.
class ConnectedTest : public ::testing::Test {
 protected:
  void Connect(CreateInterfaceFn factory) {
    DisconnectHostServices();
    ConnectHostServices(&factory, 1);
  }
  void TearDown() override {
    ConVar_Unregister();
    DisconnectHostServices();
  }
};

// Hands an object to a service and removes it when going out of scope (declare it
// after the object so that it runs first). With add false it only removes: objects
// created after a registration announce themselves to a connected service.
class ScopedHeld {
 public:
  ScopedHeld(ICvar* service, ConCommandBase* base, bool add = true) : m_service(service), m_base(base) {
    if (add) m_service->AddCommandBase(base);
  }
  ~ScopedHeld() { m_service->RemoveCommandBase(m_base); }
  ScopedHeld(const ScopedHeld&) = delete;
  ScopedHeld& operator=(const ScopedHeld&) = delete;

 private:
  ICvar* m_service;
  ConCommandBase* m_base;
};
