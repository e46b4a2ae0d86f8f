// Console variables and commands.
//
// Each object is (normally) a static object of a module, kept in a module-wide list
// until the module registers its objects with the host's console-variable service.
// The host then reads and sets variables and runs commands by calling back through
// the virtual operations below, so the classes, the order of their virtual
// operations and the order of their fields are an interface shared with the host.
// Do not reorder, insert or remove virtual operations or fields.
//
// Virtual table layout: every class here has a virtual destructor first; in this
// (Itanium C++) ABI it takes two entries, so operation "slot n" (n >= 1) of the
// shared tables is table entry n + 1. The IConVar face has no destructor.
#pragma once

#include <string>
#include <vector>

#include "rung1/iconvar.h"
#include "rung1/interface.h"

class ConCommandBase;
class ConCommand;
class ConVar;
class ICvar;

// Flag bits the module's own code tests; every other bit is carried for the host.
enum : int {
  FCVAR_UNREGISTERED = 0x00000001,     // not put in the registration list at creation
  FCVAR_NEVER_AS_STRING = 0x00001000,  // setting by number keeps the text, no notification
  // Any of these makes the setters ask the service whether the value may be set now.
  FCVAR_DEFERRED_SET_MASK = 0x00B00000,
};

// ---------------------------------------------------------------------------------
// The host's argument object for commands: a command line split into arguments.
// Whitespace separates arguments; a double-quoted run is one argument (quotes
// removed). Lines of COMMAND_MAX_LENGTH bytes or more are refused; arguments past
// COMMAND_MAX_ARGC are dropped.
class CCommand {
 public:
  enum { COMMAND_MAX_ARGC = 64, COMMAND_MAX_LENGTH = 512 };

  CCommand();
  CCommand(int argc, const char* const* argv);  // joins the arguments with blanks
  explicit CCommand(const char* text) : CCommand() { Tokenize(text); }

  // Replaces the contents; false (and no arguments) for a null or too long text.
  bool Tokenize(const char* text);
  void Reset();

  int ArgC() const { return m_argc; }
  const char* const* ArgV() const { return m_argc ? m_argv : nullptr; }
  // The text after the first argument and the blanks following it ("" when none).
  const char* ArgS() const { return m_argv0Size ? m_argSBuffer + m_argv0Size : ""; }
  // The whole line as given.
  const char* CommandString() const { return m_argc ? m_argSBuffer : ""; }
  // Argument i, "" when i is out of range.
  const char* Arg(int i) const { return (i >= 0 && i < m_argc) ? m_argv[i] : ""; }
  const char* operator[](int i) const { return Arg(i); }

 private:
  int m_argc;
  int m_argv0Size;  // offset of ArgS within m_argSBuffer, 0 when there is none
  char m_argSBuffer[COMMAND_MAX_LENGTH];
  char m_argvBuffer[COMMAND_MAX_LENGTH];
  const char* m_argv[COMMAND_MAX_ARGC];
};

// ---------------------------------------------------------------------------------
// The host's list of completions, filled by ConCommand::CompleteArgument.
class ICommandCompletionList {
 public:
  // Adds one completion of the partial command.
  virtual void AddCompletion(const char* text) = 0;

 protected:
  ~ICommandCompletionList() = default;
};

// A ready-made list for hosts and tests.
class CCommandCompletionList final : public ICommandCompletionList {
 public:
  void AddCompletion(const char* text) override { m_items.emplace_back(text ? text : ""); }
  std::vector<std::string> m_items;
};

enum { COMMAND_COMPLETION_MAXITEMS = 64, COMMAND_COMPLETION_ITEM_LENGTH = 64 };

using FnCommandCallbackVoid_t = void (*)();
using FnCommandCallback_t = void (*)(const CCommand& args);
// Fills up to COMMAND_COMPLETION_MAXITEMS entries and returns how many it filled.
using FnCommandCompletionCallback =
    int (*)(const char* partial, char commands[COMMAND_COMPLETION_MAXITEMS][COMMAND_COMPLETION_ITEM_LENGTH]);

// Callback objects: one virtual operation each.
class ICommandCallback {
 public:
  // Runs the command with its arguments.
  virtual void CommandCallback(const CCommand& args) = 0;

 protected:
  ~ICommandCallback() = default;
};
class ICommandCompletionCallback {
 public:
  // Adds the completions of partial to commands; how many.
  virtual int CommandCompletionCallback(const char* partial, ICommandCompletionList& commands) = 0;

 protected:
  ~ICommandCompletionCallback() = default;
};

// Registers one object with the host; true when it was handed over.
class IConCommandBaseAccessor {
 public:
  // Hands a variable or command to the host's service; true when accepted.
  virtual bool RegisterCommandBase(ConCommandBase* base) = 0;

 protected:
  ~IConCommandBaseAccessor() = default;
};

// Passes the object to the console-variable service.
class CDefaultAccessor final : public IConCommandBaseAccessor {
 public:
  bool RegisterCommandBase(ConCommandBase* base) override;
};

// ---------------------------------------------------------------------------------
class ConCommandBase {
 public:
  ConCommandBase();  // unnamed, unlisted
  ConCommandBase(const char* name, const char* helpText = nullptr, int flags = 0);

  // Releases what the object owns. When the object still waits in the module's
  // registration list it leaves that list (a destroyed object must never be handed
  // to the host); it is not removed from the host service.
  virtual ~ConCommandBase();

  virtual bool IsCallable() const;          // slot 1
  virtual bool HasAnyFlag(int mask) const;  // slot 2
  virtual void AddFlagBits(int bits);       // slot 3
  virtual const char* Name() const;         // slot 4
  virtual const char* HelpText() const;     // slot 5
  virtual bool IsHostRegistered() const;    // slot 6
  virtual int OwnerId() const;              // slot 7: the module's owner id, -1 before registration
  virtual void Setup(const char* name, const char* helpText, int flags);  // slot 8
  virtual void Announce();                                                // slot 9

  // For the host service: marks the object accepted (or released).
  void SetHostRegistered(bool registered) { m_bRegistered = registered; }

  ConCommandBase(const ConCommandBase&) = delete;
  ConCommandBase& operator=(const ConCommandBase&) = delete;

 protected:
  // Field order is shared with the host.
  ConCommandBase* m_pNext;  // registration-list link; null once registered or when not listed
  bool m_bRegistered;
  const char* m_pszName;        // not owned
  const char* m_pszHelpString;  // not owned; "" when none
  int m_nFlags;

 private:
  void Unlist();  // leaves the registration list when listed

  friend void ConVar_Register(int flagBits, IConCommandBaseAccessor* accessor);
};

// ---------------------------------------------------------------------------------
class ConCommand : public ConCommandBase {
 public:
  // The module's form: a callback that receives the arguments.
  ConCommand(const char* name, FnCommandCallback_t callback, const char* helpText = nullptr, int flags = 0,
             FnCommandCompletionCallback completion = nullptr);
  // A callback without arguments.
  ConCommand(const char* name, FnCommandCallbackVoid_t callback, const char* helpText = nullptr,
             int flags = 0, FnCommandCompletionCallback completion = nullptr);
  // Callback objects (the completion object may be null).
  ConCommand(const char* name, ICommandCallback* callback, const char* helpText = nullptr, int flags = 0,
             ICommandCompletionCallback* completion = nullptr);
  ~ConCommand() override;

  virtual int CompleteArgument(const char* partial, ICommandCompletionList& commands);  // slot 10
  virtual bool HasCompletion() const;                                                   // slot 11
  virtual void Execute(const CCommand& args);                                           // slot 12

 protected:
  // Field order is shared with the host.
  union {
    FnCommandCallbackVoid_t m_fnCommandCallbackV1;
    FnCommandCallback_t m_fnCommandCallback;
    ICommandCallback* m_pCommandCallback;
  };
  union {
    FnCommandCompletionCallback m_fnCompletionCallback;
    ICommandCompletionCallback* m_pCompletionCallback;
  };
  unsigned m_bHasCompletionCallback : 1;
  unsigned m_bUsingNewCommandCallback : 1;        // the callback takes the arguments
  unsigned m_bUsingCommandCallbackInterface : 1;  // both callbacks are objects
};

// ---------------------------------------------------------------------------------
class ConVar : public ConCommandBase, public IConVar {
 public:
  // The module's two forms: no range, no callback.
  ConVar(const char* name, const char* defaultValue, int flags = 0);
  ConVar(const char* name, const char* defaultValue, int flags, const char* helpText);
  ConVar(const char* name, const char* defaultValue, int flags, const char* helpText, bool hasMin, float min,
         bool hasMax, float max, FnChangeCallback_t callback = nullptr);
  ~ConVar() override;  // frees the current text

  // Slots 1-6 answer for the parent.
  bool IsCallable() const override;
  bool HasAnyFlag(int mask) const override;  // also IConVar slot 4
  void AddFlagBits(int bits) override;
  const char* Name() const override;  // also IConVar slot 3
  const char* HelpText() const override;
  bool IsHostRegistered() const override;

  virtual void SetFromText(const char* text);                // slot 10
  virtual void SetFromFloat(float value);                    // slot 11
  virtual void SetFromInt(int value);                        // slot 12
  virtual bool ClampToRange(float& value);                   // slot 13
  virtual void StoreText(const char* text, float oldFloat);  // slot 14
  virtual void SetupVariable(const char* name, const char* defaultValue, int flags, const char* helpText,
                             bool hasMin, float min, bool hasMax, float max,
                             FnChangeCallback_t callback);  // slot 15

  // IConVar face: forwards to the parent.
  void SetInt(int value) override;
  void SetFloat(float value) override;
  void SetText(const char* text) override;

  // Value reads (the parent's fields). The numbers are read atomically so that other
  // threads may read them while the console sets them; the text is a plain read.
  int GetInt() const { return __atomic_load_n(&m_pParent->m_nValue, __ATOMIC_RELAXED); }
  float GetFloat() const {
    float value;
    __atomic_load(&m_pParent->m_fValue, &value, __ATOMIC_RELAXED);
    return value;
  }
  bool GetBool() const { return GetInt() != 0; }
  const char* GetString() const { return m_pParent->m_pszString ? m_pParent->m_pszString : ""; }
  const char* GetDefault() const { return m_pParent->m_pszDefaultValue; }

 protected:
  // Field order is shared with the host.
  ConVar* m_pParent;              // the variable itself; never changed by the module
  const char* m_pszDefaultValue;  // not owned; "" when none
  char* m_pszString;              // owned
  int m_StringLength;             // bytes allocated for m_pszString, NUL included
  float m_fValue;
  int m_nValue;  // m_fValue truncated toward zero
  bool m_bHasMin;
  float m_fMinVal;
  bool m_bHasMax;
  float m_fMaxVal;
  FnChangeCallback_t m_fnChangeCallback;

 private:
  bool DeferSet() const;  // true when the service wants this set deferred
  void StoreNumbers(float value, int intValue);
};

// A nameless, flagless variable that ignores every set through its IConVar face.
// The module has one static instance.
class CEmptyConVar final : public ConVar {
 public:
  CEmptyConVar() : ConVar("", "0") {}
  void SetInt(int) override {}
  void SetFloat(float) override {}
  void SetText(const char*) override {}
  const char* Name() const override { return ""; }
  bool HasAnyFlag(int) const override { return false; }
};
// The module's one empty variable.
ConVar* EmptyConVar();

// ---------------------------------------------------------------------------------
// Module-level registration and connection.

// Hands every listed object to the service (adding flagBits to each) through the
// accessor (null: the default one). Once; needs a connected service.
void ConVar_Register(int flagBits = 0, IConCommandBaseAccessor* accessor = nullptr);
// Removes the module's objects from the service when registered.
void ConVar_Unregister();
// True between a registration and the matching unregistration.
bool ConVar_IsRegistered();

// Rung1 connection step: once per module load, asks the factories (in order) for the
// console-variable service and the process utilities; the first answers are kept.
void ConnectHostServices(CreateInterfaceFn* factories, int count);
// Clears what the connection step stored (when connected).
void DisconnectHostServices();

// The console-variable service the module's own code uses (null when not connected).
ICvar* ConVarService();
// The host's process utilities, fetched and kept but not used by this library.
void* HostProcessUtils();

// The exported copy of the service pointer (the module exports it under this name).
extern __attribute__((visibility("default"))) ICvar* cvar;
