// Console variables and commands: the object model, value parsing, and the module's
// registration with the host's console-variable service.
#include "rung1/convar.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qstdlib/icvar.h"

namespace {

// Module-wide registration state. All of it is constant-initialised, so static
// objects of other translation units may be constructed before this one's.
ConCommandBase* s_pConCommandBases = nullptr;    // objects waiting for registration, newest first
IConCommandBaseAccessor* s_pAccessor = nullptr;  // set at registration, kept afterwards
int s_nCVarFlag = 0;                             // flag bits added at registration
int s_nOwnerId = -1;                             // from the service, -1 when not registered
bool s_bRegistered = false;
constinit CDefaultAccessor s_DefaultAccessor;

// Truncation toward zero that saturates instead of overflowing (NaN reads as 0).
int TruncateToInt(float value) {
  if (value != value) return 0;
  // 2147483648 is exactly representable as a float while INT_MAX is not, so the upper test uses
  // >=. The lower bound itself fits an int, so only values below it saturate.
  if (value >= 2147483648.0f) return INT_MAX;
  if (value < -2147483648.0f) return INT_MIN;
  return static_cast<int>(value);
}

// Stands in for a missing completion function so that the pointer is not null;
// m_bHasCompletionCallback still records that none was given.
int NoCompletions(const char*, char[COMMAND_COMPLETION_MAXITEMS][COMMAND_COMPLETION_ITEM_LENGTH]) {
  return 0;
}

}  // namespace

static CEmptyConVar s_EmptyConVar;

ConVar* EmptyConVar() { return &s_EmptyConVar; }

bool CDefaultAccessor::RegisterCommandBase(ConCommandBase* base) {
  // Without the host's service nothing is registered and the caller is told so.
  if (!cvar) return false;
  cvar->AddCommandBase(base);
  return true;
}

// ---------------------------------------------------------------------------------
// ConCommandBase

ConCommandBase::ConCommandBase()
    : m_pNext(nullptr), m_bRegistered(false), m_pszName(nullptr), m_pszHelpString(""), m_nFlags(0) {}

ConCommandBase::ConCommandBase(const char* name, const char* helpText, int flags) : ConCommandBase() {
  Setup(name, helpText, flags);
}

// Leaves the waiting list so that ConVar_Register cannot follow a pointer to a destroyed object.
ConCommandBase::~ConCommandBase() { Unlist(); }

// Walks the links rather than the objects, so removing the head needs no special case. An object
// that is not listed is left unchanged.
void ConCommandBase::Unlist() {
  for (ConCommandBase** link = &s_pConCommandBases; *link; link = &(*link)->m_pNext) {
    if (*link == this) {
      *link = m_pNext;
      return;
    }
  }
}

bool ConCommandBase::IsCallable() const { return true; }
bool ConCommandBase::HasAnyFlag(int mask) const { return (m_nFlags & mask) != 0; }
void ConCommandBase::AddFlagBits(int bits) { m_nFlags |= bits; }
const char* ConCommandBase::Name() const { return m_pszName; }
const char* ConCommandBase::HelpText() const { return m_pszHelpString; }
bool ConCommandBase::IsHostRegistered() const { return m_bRegistered; }
// One id is shared by all objects of the module; it is -1 before registration and after
// ConVar_Unregister.
int ConCommandBase::OwnerId() const { return s_nOwnerId; }

// Keeps the name and help pointers without copying the text, so both strings must outlive the
// object. Derived classes call this last, because it may announce the object at once.
void ConCommandBase::Setup(const char* name, const char* helpText, int flags) {
  // A second Setup of a listed object must not link it twice.
  Unlist();
  m_bRegistered = false;
  m_pszName = name;
  m_pszHelpString = helpText ? helpText : "";
  m_nFlags = flags;
  if (!(flags & FCVAR_UNREGISTERED)) {
    m_pNext = s_pConCommandBases;
    s_pConCommandBases = this;
  } else {
    m_pNext = nullptr;
  }
  // Objects created after registration announce themselves at once.
  if (s_pAccessor) Announce();
}

void ConCommandBase::Announce() {
  if (s_pAccessor) s_pAccessor->RegisterCommandBase(this);
}

// ---------------------------------------------------------------------------------
// ConCommand

ConCommand::ConCommand(const char* name, FnCommandCallback_t callback, const char* helpText, int flags,
                       FnCommandCompletionCallback completion) {
  m_fnCommandCallback = callback;
  m_fnCompletionCallback = completion ? completion : NoCompletions;
  m_bHasCompletionCallback = completion != nullptr;
  m_bUsingNewCommandCallback = true;
  m_bUsingCommandCallbackInterface = false;
  // Last, so that an announced command is complete when the host sees it.
  ConCommandBase::Setup(name, helpText, flags);
}

ConCommand::ConCommand(const char* name, FnCommandCallbackVoid_t callback, const char* helpText, int flags,
                       FnCommandCompletionCallback completion) {
  m_fnCommandCallbackV1 = callback;
  m_fnCompletionCallback = completion ? completion : NoCompletions;
  m_bHasCompletionCallback = completion != nullptr;
  m_bUsingNewCommandCallback = false;
  m_bUsingCommandCallbackInterface = false;
  ConCommandBase::Setup(name, helpText, flags);
}

ConCommand::ConCommand(const char* name, ICommandCallback* callback, const char* helpText, int flags,
                       ICommandCompletionCallback* completion) {
  m_pCommandCallback = callback;
  m_pCompletionCallback = completion;
  m_bHasCompletionCallback = completion != nullptr;
  m_bUsingNewCommandCallback = false;
  m_bUsingCommandCallbackInterface = true;
  ConCommandBase::Setup(name, helpText, flags);
}

ConCommand::~ConCommand() = default;

// An interface callback fills the list itself. A plain function writes into a fixed table, whose
// entries are then copied to the list one by one.
int ConCommand::CompleteArgument(const char* partial, ICommandCompletionList& commands) {
  if (m_bUsingCommandCallbackInterface) {
    return m_pCompletionCallback ? m_pCompletionCallback->CommandCompletionCallback(partial, commands) : 0;
  }
  if (!m_fnCompletionCallback) return 0;

  char table[COMMAND_COMPLETION_MAXITEMS][COMMAND_COMPLETION_ITEM_LENGTH];
  // Zeroed so that an entry the callback counts but does not write reads as an empty string.
  memset(table, 0, sizeof(table));
  int count = m_fnCompletionCallback(partial, table);
  // Zero and negative results go back to the caller as they are, with nothing added.
  if (count < 1) return count;
  // The table has no more entries than this, whatever the callback claims, and an
  // entry it filled to the brim is cut rather than read past its end.
  if (count > COMMAND_COMPLETION_MAXITEMS) count = COMMAND_COMPLETION_MAXITEMS;
  for (int i = 0; i < count; ++i) {
    std::string item(table[i], strnlen(table[i], COMMAND_COMPLETION_ITEM_LENGTH));
    commands.AddCompletion(item.c_str());
  }
  return count;
}

bool ConCommand::HasCompletion() const { return m_bHasCompletionCallback; }

// The two flags set by the constructor tell which callback member was stored, and only that one
// may be read. A null callback makes the command do nothing.
void ConCommand::Execute(const CCommand& args) {
  if (m_bUsingNewCommandCallback) {
    if (m_fnCommandCallback) m_fnCommandCallback(args);
  } else if (m_bUsingCommandCallbackInterface) {
    if (m_pCommandCallback) m_pCommandCallback->CommandCallback(args);
  } else if (m_fnCommandCallbackV1) {
    m_fnCommandCallbackV1();
  }
}

// ---------------------------------------------------------------------------------
// ConVar

ConVar::ConVar(const char* name, const char* defaultValue, int flags)
    : ConVar(name, defaultValue, flags, nullptr, false, 0.0f, false, 0.0f, nullptr) {}

ConVar::ConVar(const char* name, const char* defaultValue, int flags, const char* helpText)
    : ConVar(name, defaultValue, flags, helpText, false, 0.0f, false, 0.0f, nullptr) {}

ConVar::ConVar(const char* name, const char* defaultValue, int flags, const char* helpText, bool hasMin,
               float min, bool hasMax, float max, FnChangeCallback_t callback)
    : m_pParent(this),
      m_pszDefaultValue(""),
      m_pszString(nullptr),
      m_StringLength(0),
      m_fValue(0.0f),
      m_nValue(0),
      m_bHasMin(false),
      m_fMinVal(0.0f),
      m_bHasMax(false),
      m_fMaxVal(0.0f),
      m_fnChangeCallback(nullptr) {
  // Relies on m_pszString being null already, since SetupVariable frees the old buffer before
  // making a new one.
  ConVar::SetupVariable(name, defaultValue, flags, helpText, hasMin, min, hasMax, max, callback);
}

ConVar::~ConVar() { delete[] m_pszString; }

bool ConVar::IsCallable() const { return false; }
// Flags, name, help text and registered state all go through m_pParent, which SetupVariable points
// at the object itself.
bool ConVar::HasAnyFlag(int mask) const { return (m_pParent->m_nFlags & mask) != 0; }
void ConVar::AddFlagBits(int bits) { m_pParent->m_nFlags |= bits; }
const char* ConVar::Name() const { return m_pParent->m_pszName; }
const char* ConVar::HelpText() const { return m_pParent->m_pszHelpString; }
bool ConVar::IsHostRegistered() const { return m_pParent->m_bRegistered; }

// The public setters only forward to the parent; deferral, clamping and notification happen in the
// SetFrom methods.
void ConVar::SetInt(int value) { m_pParent->SetFromInt(value); }
void ConVar::SetFloat(float value) { m_pParent->SetFromFloat(value); }
void ConVar::SetText(const char* text) { m_pParent->SetFromText(text); }

void ConVar::SetupVariable(const char* name, const char* defaultValue, int flags, const char* helpText,
                           bool hasMin, float min, bool hasMax, float max, FnChangeCallback_t callback) {
  m_pParent = this;
  // Only the pointer is kept, so the default text must outlive the variable. The current value
  // below gets its own copy.
  m_pszDefaultValue = defaultValue ? defaultValue : "";

  const size_t size = strlen(m_pszDefaultValue) + 1;
  delete[] m_pszString;
  m_pszString = new char[size];
  memcpy(m_pszString, m_pszDefaultValue, size);
  // m_StringLength is the buffer's capacity including the terminator, not the length of the text:
  // "10" gives 3. It stays the same when a shorter text is stored later.
  m_StringLength = static_cast<int>(size);

  m_bHasMin = hasMin;
  m_fMinVal = min;
  m_bHasMax = hasMax;
  m_fMaxVal = max;
  m_fnChangeCallback = callback;

  // The default is not clamped.
  const float value = static_cast<float>(atof(m_pszString));
  StoreNumbers(value, TruncateToInt(value));

  // Last, so that value, limits and callback are in place if the variable is announced at once.
  ConCommandBase::Setup(name, helpText, flags);
}

// True when the flags ask for deferral and the service says values cannot be set directly now. The
// setters then hand the value to the service and return without storing anything themselves.
bool ConVar::DeferSet() const {
  return (m_nFlags & FCVAR_DEFERRED_SET_MASK) && cvar && !cvar->CanSetDirectly();
}

// Atomic stores let a reader on another thread see each number whole, but relaxed order does not
// tie the two together: it may see the new float with the old integer.
void ConVar::StoreNumbers(float value, int intValue) {
  __atomic_store(&m_fValue, &value, __ATOMIC_RELAXED);
  __atomic_store_n(&m_nValue, intValue, __ATOMIC_RELAXED);
}

// Returns true only if it changed the value. The minimum is tested first, so it wins if the limits
// cross. NaN fails both comparisons and passes through unchanged.
bool ConVar::ClampToRange(float& value) {
  if (m_bHasMin && m_fMinVal > value) {
    value = m_fMinVal;
    return true;
  }
  if (m_bHasMax && value > m_fMaxVal) {
    value = m_fMaxVal;
    return true;
  }
  return false;
}

void ConVar::SetFromText(const char* text) {
  if (DeferSet()) {
    cvar->DeferSetText(this, text);
    return;
  }
  // Read before StoreNumbers overwrites it, because the change callback needs the old number.
  const float oldFloat = m_fValue;
  float value = text ? static_cast<float>(atof(text)) : 0.0f;
  char clamped[32];
  // Text within the limits is stored exactly as given, so "5abc" keeps its text with the number 5.
  // With a maximum of 10, "25" is replaced by "10.000000" so that text and number agree.
  if (ClampToRange(value)) {
    snprintf(clamped, sizeof(clamped), "%f", value);
    text = clamped;
  }
  StoreNumbers(value, TruncateToInt(value));
  // With this flag the text stays as it was, and since StoreText also does the notifying, neither
  // the change callback nor the service is called.
  if (!(m_nFlags & FCVAR_NEVER_AS_STRING)) StoreText(text, oldFloat);
}

void ConVar::SetFromFloat(float value) {
  // Compares before clamping: with value and maximum both 10, setting 20 passes this test, is
  // clamped to 10 and still notifies.
  if (value == m_fValue) return;
  if (DeferSet()) {
    cvar->DeferSetFloat(this, value);
    return;
  }
  ClampToRange(value);
  const float oldFloat = m_fValue;
  StoreNumbers(value, TruncateToInt(value));
  if (!(m_nFlags & FCVAR_NEVER_AS_STRING)) {
    char text[32];
    snprintf(text, sizeof(text), "%f", value);
    StoreText(text, oldFloat);
  }
}

void ConVar::SetFromInt(int value) {
  if (value == m_nValue) return;
  if (DeferSet()) {
    cvar->DeferSetInt(this, value);
    return;
  }
  float asFloat = static_cast<float>(value);
  // The integer is taken back from the float only when clamped. Otherwise it stays exact: 16777217
  // is kept in m_nValue although the float rounds to 16777216.
  if (ClampToRange(asFloat)) value = TruncateToInt(asFloat);
  const float oldFloat = m_fValue;
  StoreNumbers(asFloat, value);
  if (!(m_nFlags & FCVAR_NEVER_AS_STRING)) {
    char text[32];
    snprintf(text, sizeof(text), "%d", value);
    StoreText(text, oldFloat);
  }
}

// Replaces the text and then notifies. The numbers are already stored by then, so a callback that
// reads the variable sees the new value and gets the old one through its arguments.
void ConVar::StoreText(const char* text, float oldFloat) {
  // The old text, whole capacity, for the callback and the notification.
  char local[128];
  std::unique_ptr<char[]> heap;
  char* oldText = local;
  // Up to 128 bytes, terminator included, fit on the stack; longer text goes to the heap and is
  // freed on return.
  if (m_StringLength > static_cast<int>(sizeof(local))) {
    heap.reset(new char[m_StringLength]);
    oldText = heap.get();
  }
  if (m_pszString && m_StringLength > 0) {
    memcpy(oldText, m_pszString, m_StringLength);
  } else {
    oldText[0] = '\0';
  }

  if (text) {
    const size_t size = strlen(text) + 1;
    // The buffer only grows. A text that fits reuses it, and memmove copes with text that overlaps
    // the current buffer.
    if (!m_pszString || size > static_cast<size_t>(m_StringLength)) {
      // Copy before freeing: text may be the current text itself.
      char* grown = new char[size];
      memcpy(grown, text, size);
      delete[] m_pszString;
      m_pszString = grown;
      m_StringLength = static_cast<int>(size);
    } else {
      memmove(m_pszString, text, size);
    }
  } else if (m_pszString) {
    // Null text empties the string but keeps the buffer and its capacity.
    m_pszString[0] = '\0';
  } else {
    m_pszString = new char[1]{};
    m_StringLength = 1;
  }

  // The old text is a temporary copy, so the callback and the service must not keep the pointer
  // after they return.
  if (m_fnChangeCallback) m_fnChangeCallback(static_cast<IConVar*>(this), oldText, oldFloat);
  if (cvar) cvar->NotifyValueChanged(this, oldText, oldFloat);
}

// ---------------------------------------------------------------------------------
// Registration

void ConVar_Register(int flagBits, IConCommandBaseAccessor* accessor) {
  // A second call does nothing until ConVar_Unregister has run.
  if (!cvar || s_bRegistered) return;
  s_nCVarFlag = flagBits;
  s_bRegistered = true;
  // Taken before the loop so that OwnerId already answers correctly while the objects are being
  // announced.
  s_nOwnerId = cvar->NewOwnerId();
  // Must be set before the loop, since Announce does nothing without an accessor. From here on,
  // Setup also announces new objects itself.
  s_pAccessor = accessor ? accessor : &s_DefaultAccessor;

  for (ConCommandBase* base = s_pConCommandBases; base;) {
    // Read before the link is cleared, or the walk would end after the first object.
    ConCommandBase* next = base->m_pNext;
    base->m_pNext = nullptr;  // no longer waiting
    base->AddFlagBits(s_nCVarFlag);
    base->Announce();
    base = next;
  }
  cvar->RegistrationDone();
  s_pConCommandBases = nullptr;
}

void ConVar_Unregister() {
  if (!cvar || !s_bRegistered) return;
  // Needs the current id, so it comes before the reset to -1.
  cvar->RemoveOwnerCommands(s_nOwnerId);
  s_nOwnerId = -1;
  // Allows ConVar_Register to run again and fetch a new id. The accessor stays set, so objects set
  // up in the meantime still announce themselves.
  s_bRegistered = false;
}

bool ConVar_IsRegistered() { return s_bRegistered; }
