// The host's console-variable service ("QEngineCvar004").
//
// Modules call it by table slot, so the order of the operations below is fixed:
// modules use slots 5, 6, 8, 20, 28-31 and 33. The others are the host's own
// console operations. The interface has no virtual destructor (it would take table
// entries); the service is a static object of the host library.
//
// Names compare without case. Objects are held, not owned: a module removes its
// objects (RemoveOwnerCommands) before they are destroyed. The service may be read
// from any thread; registration and removal happen on one thread at a time. It never
// holds its lock while calling into a variable, command or listener, so those may
// call back into the service.
#pragma once

#include "rung1/iconvar.h"

class ConCommandBase;
class ConCommand;
class ConVar;
class ICommandCompletionList;

#define CVAR_INTERFACE_VERSION "QEngineCvar004"

class ICvar {
 public:
  // --- lookup and console use -----------------------------------------------------
  virtual ConCommandBase* FindCommandBase(const char* name) = 0;        // 0; null for "" or unknown
  virtual ConVar* FindVar(const char* name) = 0;                        // 1
  virtual ConCommand* FindCommand(const char* name) = 0;                // 2
  virtual bool SetVarFromText(const char* name, const char* text) = 0;  // 3; false: no such variable
  // 4: "name args": runs a command, sets a variable from its first argument or, with
  // no argument, prints it. False for an empty line or an unknown name.
  virtual bool ExecuteCommandLine(const char* line) = 0;

  // --- registration ------------------------------------------------------------------
  virtual int NewOwnerId() = 0;  // 5
  // 6: accepts the object under its OwnerId() and marks it registered. A second
  // object with the name of a held one is refused with a warning.
  virtual void AddCommandBase(ConCommandBase* base) = 0;
  virtual void RemoveCommandBase(ConCommandBase* base) = 0;  // 7
  virtual void RemoveOwnerCommands(int ownerId) = 0;         // 8

  // --- iteration and queries -----------------------------------------------------------
  virtual int CommandBaseCount() = 0;                             // 9
  virtual ConCommandBase* CommandBaseAt(int index) = 0;           // 10; in name order, null out of range
  virtual bool HoldsCommandBase(const ConCommandBase* base) = 0;  // 11
  virtual int OwnerIdOf(const ConCommandBase* base) = 0;          // 12; -1 when not held
  virtual int OwnerCommandCount(int ownerId) = 0;                 // 13

  // --- values --------------------------------------------------------------------------
  virtual bool ResetVar(const char* name) = 0;      // 14; back to the default text
  virtual int RevertFlaggedVars(int flagMask) = 0;  // 15; resets those with any bit, returns how many
  // 16: completes a partial line: names starting with it when it has no blank,
  // otherwise the named command's argument completion. Returns the count added.
  virtual int CompleteCommandLine(const char* partialLine, ICommandCompletionList* results) = 0;
  virtual bool PrintVar(const char* name) = 0;  // 17; "name" = "value" ( def. "default" )

  // --- change notification -----------------------------------------------------------
  virtual void AddChangeListener(FnChangeCallback_t listener) = 0;     // 18
  virtual void RemoveChangeListener(FnChangeCallback_t listener) = 0;  // 19
  // 20: after every change of a variable's text; calls the listeners.
  virtual void NotifyValueChanged(ConVar* var, const char* oldText, float oldFloat) = 0;

  virtual bool SetVarFromFloat(const char* name, float value) = 0;  // 21
  virtual bool SetVarFromInt(const char* name, int value) = 0;      // 22
  virtual const char* VarText(const char* name) = 0;                // 23; null: no such variable
  virtual unsigned ChangeSerial() = 0;                              // 24; notifications so far

  // --- deferred sets (variables with a bit of 0x00B00000) ---------------------------------
  virtual void SetDirectSetsAllowed(bool allowed) = 0;  // 25; allowed at start
  virtual int PendingDeferredSets() = 0;                // 26
  // 27: applies the queued sets in order (direct sets are allowed while it runs on the
  // calling thread); returns how many were applied.
  virtual int RunDeferredSets() = 0;
  virtual bool CanSetDirectly() = 0;                             // 28
  virtual void DeferSetFloat(ConVar* var, float value) = 0;      // 29
  virtual void DeferSetInt(ConVar* var, int value) = 0;          // 30
  virtual void DeferSetText(ConVar* var, const char* text) = 0;  // 31; the text is copied
  virtual void DiscardDeferredSets() = 0;                        // 32

  // --- end of a module's registration --------------------------------------------------
  virtual bool RegistrationDone() = 0;      // 33
  virtual int RegistrationDoneCount() = 0;  // 34

 protected:
  ~ICvar() = default;
};
