// The host's console-variable service ("QEngineCvar004").
//
// Holds the console objects that modules register, keyed by lower-cased name in a
// sorted array. One mutex guards the array, the listeners and the deferred sets;
// it is never held while calling into an object or a listener. Only virtual
// operations and inline readers of the objects are used here: the objects' code
// belongs to the modules that own them.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qstdlib/icvar.h"
#include "rung0/dbg.h"
#include "rung1/convar.h"
#include "rung1/interface.h"

namespace {

// A null name gives "". The cast to unsigned char is needed because tolower is undefined for
// negative values, which a plain char of 0x80 and up can be.
std::string LowerName(const char* name) {
  std::string key(name ? name : "");
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// m_mutex is not recursive: a method that holds it may use the Locked helpers but must not call a
// public method that locks again. Counters and switches are atomics, so reading them needs no
// lock.
class CCvar final : public ICvar {
 public:
  ConCommandBase* FindCommandBase(const char* name) override;
  ConVar* FindVar(const char* name) override;
  ConCommand* FindCommand(const char* name) override;
  bool SetVarFromText(const char* name, const char* text) override;
  bool ExecuteCommandLine(const char* line) override;

  // fetch_add returns the value before the addition, so ids run 0, 1, 2 and so on; -1 stays free
  // as the "not held" answer of OwnerIdOf.
  int NewOwnerId() override { return m_nextOwnerId.fetch_add(1); }
  void AddCommandBase(ConCommandBase* base) override;
  void RemoveCommandBase(ConCommandBase* base) override;
  void RemoveOwnerCommands(int ownerId) override;

  int CommandBaseCount() override;
  ConCommandBase* CommandBaseAt(int index) override;
  bool HoldsCommandBase(const ConCommandBase* base) override;
  int OwnerIdOf(const ConCommandBase* base) override;
  int OwnerCommandCount(int ownerId) override;

  bool ResetVar(const char* name) override;
  int RevertFlaggedVars(int flagMask) override;
  int CompleteCommandLine(const char* partialLine, ICommandCompletionList* results) override;
  bool PrintVar(const char* name) override;

  void AddChangeListener(FnChangeCallback_t listener) override;
  void RemoveChangeListener(FnChangeCallback_t listener) override;
  void NotifyValueChanged(ConVar* var, const char* oldText, float oldFloat) override;

  bool SetVarFromFloat(const char* name, float value) override;
  bool SetVarFromInt(const char* name, int value) override;
  const char* VarText(const char* name) override;
  unsigned ChangeSerial() override { return m_changeSerial.load(); }

  void SetDirectSetsAllowed(bool allowed) override { m_directSetsAllowed.store(allowed); }
  int PendingDeferredSets() override;
  int RunDeferredSets() override;
  // The thread replaying deferred sets may set directly even while the switch is off; otherwise
  // its replayed sets would be refused or queued again.
  bool CanSetDirectly() override { return m_directSetsAllowed.load() || t_applyingDeferred; }
  void DeferSetFloat(ConVar* var, float value) override;
  void DeferSetInt(ConVar* var, int value) override;
  void DeferSetText(ConVar* var, const char* text) override;
  void DiscardDeferredSets() override;

  bool RegistrationDone() override {
    m_registrationsDone.fetch_add(1);
    return true;
  }
  int RegistrationDoneCount() override { return m_registrationsDone.load(); }

 private:
  struct Entry {
    std::string key;   // lower-cased name, the sort key
    // Borrowed, not copied: the object must keep this text alive while the entry exists.
    const char* name;  // the object's own name
    ConCommandBase* base;
    int ownerId;
    bool isVar;
  };
  struct Deferred {
    enum Kind { kFloat, kInt, kText } kind;
    ConVar* var;
    float floatValue;
    int intValue;
    // Tells a null text apart from an empty one, which a std::string alone cannot do.
    bool hasText;
    std::string text;
  };

  // Callers hold m_mutex.
  std::vector<Entry>::iterator LowerBoundLocked(const std::string& key);
  std::vector<Entry>::iterator FindLocked(const char* name);
  std::vector<Entry>::iterator FindLocked(const ConCommandBase* base);
  void DropDeferredLocked(const ConCommandBase* base);
  // Takes m_mutex itself, so call it without the lock.
  void Defer(Deferred&& set);

  std::mutex m_mutex;
  std::vector<Entry> m_entries;  // sorted by key
  std::vector<FnChangeCallback_t> m_listeners;
  std::vector<Deferred> m_deferred;

  std::atomic<int> m_nextOwnerId{0};
  std::atomic<unsigned> m_changeSerial{0};
  std::atomic<bool> m_directSetsAllowed{true};
  std::atomic<int> m_registrationsDone{0};
  // Per thread, so a replay on one thread does not open direct sets for the others.
  static thread_local bool t_applyingDeferred;
};

thread_local bool CCvar::t_applyingDeferred = false;

// Binary search for the first entry whose key is not less than key. That is also the insertion
// point: with "a" and "c" held, "b" gives the position of "c", and inserting before it keeps the
// order.
std::vector<CCvar::Entry>::iterator CCvar::LowerBoundLocked(const std::string& key) {
  return std::lower_bound(m_entries.begin(), m_entries.end(), key,
                          [](const Entry& e, const std::string& k) { return e.key < k; });
}

std::vector<CCvar::Entry>::iterator CCvar::FindLocked(const char* name) {
  // Nameless entries are held under the key "", so without this test an empty name would find one
  // of them.
  if (!name || !*name) return m_entries.end();
  const std::string key = LowerName(name);
  auto it = LowerBoundLocked(key);
  return (it != m_entries.end() && it->key == key) ? it : m_entries.end();
}

// A linear scan, since the array is sorted by name and not by address. It only compares pointers
// and never reads the object, so null or an unknown pointer simply finds nothing.
std::vector<CCvar::Entry>::iterator CCvar::FindLocked(const ConCommandBase* base) {
  return std::find_if(m_entries.begin(), m_entries.end(), [base](const Entry& e) { return e.base == base; });
}

// Goes with the removal of an entry, under the same lock, so that a later RunDeferredSets does not
// call into an object that has left the table.
void CCvar::DropDeferredLocked(const ConCommandBase* base) {
  std::erase_if(m_deferred,
                [base](const Deferred& d) { return static_cast<ConCommandBase*>(d.var) == base; });
}

// The lock covers only the search. The object still belongs to its module, and the pointer is good
// only as long as that module keeps the object.
ConCommandBase* CCvar::FindCommandBase(const char* name) {
  std::lock_guard lock(m_mutex);
  auto it = FindLocked(name);
  return it != m_entries.end() ? it->base : nullptr;
}

ConVar* CCvar::FindVar(const char* name) {
  std::lock_guard lock(m_mutex);
  auto it = FindLocked(name);
  // isVar was recorded at registration and decides whether the downcast is valid; a command of
  // that name gives null here.
  return (it != m_entries.end() && it->isVar) ? static_cast<ConVar*>(it->base) : nullptr;
}

ConCommand* CCvar::FindCommand(const char* name) {
  std::lock_guard lock(m_mutex);
  auto it = FindLocked(name);
  return (it != m_entries.end() && !it->isVar) ? static_cast<ConCommand*>(it->base) : nullptr;
}

void CCvar::AddCommandBase(ConCommandBase* base) {
  if (!base) return;
  // Ask the object before taking the lock.
  const char* name = base->Name();
  if (!name) name = "";
  const int ownerId = base->OwnerId();
  const bool isVar = !base->IsCallable();

  bool accepted = true;
  {
    std::lock_guard lock(m_mutex);
    auto held = FindLocked(base);
    if (held != m_entries.end()) {
      // Only the owner changes; key and position stay as first registered, and the object is told
      // again that it is registered.
      held->ownerId = ownerId;  // announced again, e.g. by a second registration
    } else {
      std::string key = LowerName(name);
      auto at = LowerBoundLocked(key);
      // Nameless objects cannot be looked up and never clash.
      if (!key.empty() && at != m_entries.end() && at->key == key) {
        // The first holder of a name wins, ignoring case: with "Foo" held, another object named
        // "foo" is turned away and never marked as registered.
        accepted = false;
      } else {
        // The position was found before key is moved from, and nothing has changed the array
        // since, so it is still valid.
        m_entries.insert(at, Entry{std::move(key), name, base, ownerId, isVar});
      }
    }
  }
  if (accepted) {
    // Called after the lock is released, so the object may call back into this service without
    // deadlock.
    base->SetHostRegistered(true);
  } else {
    Warning("Console name \"%s\" is already registered; the second one is ignored\n", name);
  }
}

void CCvar::RemoveCommandBase(ConCommandBase* base) {
  bool removed = false;
  {
    std::lock_guard lock(m_mutex);
    auto it = FindLocked(base);
    if (it != m_entries.end()) {
      m_entries.erase(it);
      DropDeferredLocked(base);
      removed = true;
    }
  }
  // An object that was not held, null included, is left untouched.
  if (removed) base->SetHostRegistered(false);
}

void CCvar::RemoveOwnerCommands(int ownerId) {
  std::vector<ConCommandBase*> removed;
  {
    std::lock_guard lock(m_mutex);
    // The predicate runs once for each entry, so it can collect the objects while erasing. The
    // remaining entries keep their order, so the array stays sorted.
    std::erase_if(m_entries, [&](const Entry& e) {
      if (e.ownerId != ownerId) return false;
      removed.push_back(e.base);
      return true;
    });
    for (ConCommandBase* base : removed) DropDeferredLocked(base);
  }
  for (ConCommandBase* base : removed) base->SetHostRegistered(false);
}

int CCvar::CommandBaseCount() {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_entries.size());
}

ConCommandBase* CCvar::CommandBaseAt(int index) {
  std::lock_guard lock(m_mutex);
  // Indexes follow key order and shift when entries come or go between calls, so a loop up to
  // CommandBaseCount must be ready for null.
  if (index < 0 || static_cast<size_t>(index) >= m_entries.size()) return nullptr;
  return m_entries[index].base;
}

bool CCvar::HoldsCommandBase(const ConCommandBase* base) {
  std::lock_guard lock(m_mutex);
  return FindLocked(base) != m_entries.end();
}

int CCvar::OwnerIdOf(const ConCommandBase* base) {
  std::lock_guard lock(m_mutex);
  auto it = FindLocked(base);
  return it != m_entries.end() ? it->ownerId : -1;
}

int CCvar::OwnerCommandCount(int ownerId) {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                        [ownerId](const Entry& e) { return e.ownerId == ownerId; }));
}

bool CCvar::SetVarFromText(const char* name, const char* text) {
  ConVar* var = FindVar(name);
  if (!var) return false;
  // FindVar has released the lock by now. That matters because a setter that reports its change
  // through NotifyValueChanged needs the same mutex.
  static_cast<IConVar*>(var)->SetText(text);
  return true;
}

bool CCvar::SetVarFromFloat(const char* name, float value) {
  ConVar* var = FindVar(name);
  if (!var) return false;
  static_cast<IConVar*>(var)->SetFloat(value);
  return true;
}

bool CCvar::SetVarFromInt(const char* name, int value) {
  ConVar* var = FindVar(name);
  if (!var) return false;
  static_cast<IConVar*>(var)->SetInt(value);
  return true;
}

const char* CCvar::VarText(const char* name) {
  ConVar* var = FindVar(name);
  return var ? var->GetString() : nullptr;
}

bool CCvar::ResetVar(const char* name) {
  ConVar* var = FindVar(name);
  if (!var) return false;
  static_cast<IConVar*>(var)->SetText(var->GetDefault());
  return true;
}

// Takes a snapshot of the variables under the lock, then asks and resets them without it. The
// result counts every variable with a matching flag, even one that already had its default.
int CCvar::RevertFlaggedVars(int flagMask) {
  std::vector<ConVar*> vars;
  {
    std::lock_guard lock(m_mutex);
    for (const Entry& e : m_entries)
      if (e.isVar) vars.push_back(static_cast<ConVar*>(e.base));
  }
  int reverted = 0;
  for (ConVar* var : vars) {
    if (!var->HasAnyFlag(flagMask)) continue;
    static_cast<IConVar*>(var)->SetText(var->GetDefault());
    ++reverted;
  }
  return reverted;
}

int CCvar::CompleteCommandLine(const char* partialLine, ICommandCompletionList* results) {
  if (!partialLine || !results) return 0;
  // A blank means the name is complete: for "map de" the command "map" is looked up and receives
  // the whole line, not just "de". A leading blank gives an empty name, which finds nothing.
  if (const char* blank = strchr(partialLine, ' ')) {
    const std::string name(partialLine, blank);
    ConCommand* command = FindCommand(name.c_str());
    if (!command || !command->HasCompletion()) return 0;
    return command->CompleteArgument(partialLine, *results);
  }
  const std::string prefix = LowerName(partialLine);
  // Copies of the names, because the entries may change once the lock is released, and results is
  // called only after that.
  std::vector<std::string> names;
  {
    std::lock_guard lock(m_mutex);
    // Keys with a common prefix stand together in the sorted array. For "sv_" among "mp_x",
    // "sv_a", "sv_b", "t", the walk starts at "sv_a" and stops at "t". An empty prefix matches
    // every entry, and the nameless ones are skipped.
    for (auto it = LowerBoundLocked(prefix);
         it != m_entries.end() && it->key.compare(0, prefix.size(), prefix) == 0; ++it)
      if (!it->key.empty()) names.emplace_back(it->name);
  }
  for (const std::string& name : names) results->AddCompletion(name.c_str());
  return static_cast<int>(names.size());
}

bool CCvar::PrintVar(const char* name) {
  ConVar* var = FindVar(name);
  if (!var) return false;
  Msg("\"%s\" = \"%s\" ( def. \"%s\" )\n", var->Name(), var->GetString(), var->GetDefault());
  const char* help = var->HelpText();
  if (help && *help) Msg(" - %s\n", help);
  return true;
}

// True means the name was found, not that the command or set succeeded. For a variable, "name 5"
// sets it to "5", further arguments are ignored, and "name" alone prints it.
bool CCvar::ExecuteCommandLine(const char* line) {
  CCommand args;
  if (!args.Tokenize(line) || args.ArgC() == 0) return false;
  ConCommandBase* base = FindCommandBase(args[0]);
  if (!base) {
    Msg("Unknown command \"%s\"\n", args[0]);
    return false;
  }
  if (base->IsCallable()) {
    static_cast<ConCommand*>(base)->Execute(args);
  } else if (args.ArgC() >= 2) {
    static_cast<IConVar*>(static_cast<ConVar*>(base))->SetText(args[1]);
  } else {
    PrintVar(args[0]);
  }
  return true;
}

void CCvar::AddChangeListener(FnChangeCallback_t listener) {
  if (!listener) return;
  std::lock_guard lock(m_mutex);
  // A listener is held once however often it is added, so a single removal is enough.
  if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
    m_listeners.push_back(listener);
}

void CCvar::RemoveChangeListener(FnChangeCallback_t listener) {
  std::lock_guard lock(m_mutex);
  std::erase(m_listeners, listener);
}

void CCvar::NotifyValueChanged(ConVar* var, const char* oldText, float oldFloat) {
  // Raised before the listeners run, so a listener reading ChangeSerial already sees the new
  // number. A null var raises the serial and calls nobody.
  m_changeSerial.fetch_add(1);
  if (!var) return;
  std::vector<FnChangeCallback_t> listeners;
  {
    std::lock_guard lock(m_mutex);
    // Working on a copy lets a listener add or remove listeners during the round; such a change
    // takes effect from the next notification.
    listeners = m_listeners;
  }
  for (FnChangeCallback_t listener : listeners) listener(static_cast<IConVar*>(var), oldText, oldFloat);
}

void CCvar::Defer(Deferred&& set) {
  if (!set.var) return;
  std::lock_guard lock(m_mutex);
  m_deferred.push_back(std::move(set));
}

void CCvar::DeferSetFloat(ConVar* var, float value) { Defer({Deferred::kFloat, var, value, 0, false, {}}); }

void CCvar::DeferSetInt(ConVar* var, int value) { Defer({Deferred::kInt, var, 0.0f, value, false, {}}); }

void CCvar::DeferSetText(ConVar* var, const char* text) {
  // The text is copied, so the caller's buffer may go away before the replay.
  Defer({Deferred::kText, var, 0.0f, 0, text != nullptr, text ? text : ""});
}

int CCvar::PendingDeferredSets() {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_deferred.size());
}

void CCvar::DiscardDeferredSets() {
  std::lock_guard lock(m_mutex);
  m_deferred.clear();
}

int CCvar::RunDeferredSets() {
  std::vector<Deferred> sets;
  {
    std::lock_guard lock(m_mutex);
    // Takes the whole queue in one step. Sets deferred during the replay land in the emptied queue
    // and wait for the next run.
    sets.swap(m_deferred);
  }
  // The old value is restored at the end, so a run nested inside a setter does not switch the flag
  // off for the outer loop.
  const bool wasApplying = t_applyingDeferred;
  t_applyingDeferred = true;  // the variables' setters ask CanSetDirectly
  for (const Deferred& set : sets) {
    switch (set.kind) {
      case Deferred::kFloat:
        set.var->SetFromFloat(set.floatValue);
        break;
      case Deferred::kInt:
        set.var->SetFromInt(set.intValue);
        break;
      case Deferred::kText:
        set.var->SetFromText(set.hasText ? set.text.c_str() : nullptr);
        break;
    }
  }
  t_applyingDeferred = wasApplying;
  return static_cast<int>(sets.size());
}

CCvar g_Cvar;

}  // namespace

// The record is constructed after g_Cvar, which is defined above it in the same file. The macro
// converts to ICvar before the address becomes void*, so the host can cast it straight back to
// ICvar.
EXPOSE_INTERFACE_GLOBALVAR(CCvar, ICvar, CVAR_INTERFACE_VERSION, g_Cvar);
