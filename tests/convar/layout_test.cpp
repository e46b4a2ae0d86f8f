// The table slots and field layouts shared with the host.
#include <cstddef>

#include "convar_test_support.h"

namespace {

// Pins the binary contract between module and host: the table entry of each listed virtual
// function and the byte offset of the object fields. The slot tests pass measured and expected
// entries to ExpectSlots. The field test builds probe subclasses, which can also reach protected
// members, and measures distances from the start of ConCommandBase. If a function or field moves,
// code built against the former layout would call the wrong entry or read the wrong bytes, so a
// mismatch here means both sides are affected.
struct SlotCase {
  const char* name;
  long entry;
  long expected;
};

void ExpectSlots(const std::vector<SlotCase>& cases) {
  // A mismatch does not stop the loop, so one run reports each moved entry by name.
  for (const SlotCase& c : cases) EXPECT_EQ(c.entry, c.expected) << c.name;
}

// The entries run from 0 to 34 without a gap. A function inserted in the middle shifts all that
// follow it, while one added at the end leaves these numbers alone.
TEST(ConVarLayoutTest, ServiceSlots) {
  // The slots modules call are fixed; the rest are locked too so that a change of
  // the interface is deliberate.
  ExpectSlots({
      {"FindCommandBase", VtableEntry(&ICvar::FindCommandBase), 0},
      {"FindVar", VtableEntry(&ICvar::FindVar), 1},
      {"FindCommand", VtableEntry(&ICvar::FindCommand), 2},
      {"SetVarFromText", VtableEntry(&ICvar::SetVarFromText), 3},
      {"ExecuteCommandLine", VtableEntry(&ICvar::ExecuteCommandLine), 4},
      {"NewOwnerId", VtableEntry(&ICvar::NewOwnerId), 5},
      {"AddCommandBase", VtableEntry(&ICvar::AddCommandBase), 6},
      {"RemoveCommandBase", VtableEntry(&ICvar::RemoveCommandBase), 7},
      {"RemoveOwnerCommands", VtableEntry(&ICvar::RemoveOwnerCommands), 8},
      {"CommandBaseCount", VtableEntry(&ICvar::CommandBaseCount), 9},
      {"CommandBaseAt", VtableEntry(&ICvar::CommandBaseAt), 10},
      {"HoldsCommandBase", VtableEntry(&ICvar::HoldsCommandBase), 11},
      {"OwnerIdOf", VtableEntry(&ICvar::OwnerIdOf), 12},
      {"OwnerCommandCount", VtableEntry(&ICvar::OwnerCommandCount), 13},
      {"ResetVar", VtableEntry(&ICvar::ResetVar), 14},
      {"RevertFlaggedVars", VtableEntry(&ICvar::RevertFlaggedVars), 15},
      {"CompleteCommandLine", VtableEntry(&ICvar::CompleteCommandLine), 16},
      {"PrintVar", VtableEntry(&ICvar::PrintVar), 17},
      {"AddChangeListener", VtableEntry(&ICvar::AddChangeListener), 18},
      {"RemoveChangeListener", VtableEntry(&ICvar::RemoveChangeListener), 19},
      {"NotifyValueChanged", VtableEntry(&ICvar::NotifyValueChanged), 20},
      {"SetVarFromFloat", VtableEntry(&ICvar::SetVarFromFloat), 21},
      {"SetVarFromInt", VtableEntry(&ICvar::SetVarFromInt), 22},
      {"VarText", VtableEntry(&ICvar::VarText), 23},
      {"ChangeSerial", VtableEntry(&ICvar::ChangeSerial), 24},
      {"SetDirectSetsAllowed", VtableEntry(&ICvar::SetDirectSetsAllowed), 25},
      {"PendingDeferredSets", VtableEntry(&ICvar::PendingDeferredSets), 26},
      {"RunDeferredSets", VtableEntry(&ICvar::RunDeferredSets), 27},
      {"CanSetDirectly", VtableEntry(&ICvar::CanSetDirectly), 28},
      {"DeferSetFloat", VtableEntry(&ICvar::DeferSetFloat), 29},
      {"DeferSetInt", VtableEntry(&ICvar::DeferSetInt), 30},
      {"DeferSetText", VtableEntry(&ICvar::DeferSetText), 31},
      {"DiscardDeferredSets", VtableEntry(&ICvar::DiscardDeferredSets), 32},
      {"RegistrationDone", VtableEntry(&ICvar::RegistrationDone), 33},
      {"RegistrationDoneCount", VtableEntry(&ICvar::RegistrationDoneCount), 34},
  });
}

// Slot n of the object tables is entry n + 1: the virtual destructor (slot 0) takes
// two entries in this ABI.
TEST(ConVarLayoutTest, ObjectSlots) {
  // ConCommand and ConVar both continue after Announce at entry 10, so entry 11 is
  // CompleteArgument in one table and SetFromText in the other. As an example of the shift, Name
  // is slot 4 and therefore entry 5. The casts on ConVar's HasAnyFlag and Name spell out the
  // signature of the member whose address is taken.
  ExpectSlots({
      {"IsCallable", VtableEntry(&ConCommandBase::IsCallable), 2},
      {"HasAnyFlag", VtableEntry(&ConCommandBase::HasAnyFlag), 3},
      {"AddFlagBits", VtableEntry(&ConCommandBase::AddFlagBits), 4},
      {"Name", VtableEntry(&ConCommandBase::Name), 5},
      {"HelpText", VtableEntry(&ConCommandBase::HelpText), 6},
      {"IsHostRegistered", VtableEntry(&ConCommandBase::IsHostRegistered), 7},
      {"OwnerId", VtableEntry(&ConCommandBase::OwnerId), 8},
      {"Setup", VtableEntry(&ConCommandBase::Setup), 9},
      {"Announce", VtableEntry(&ConCommandBase::Announce), 10},
      {"CompleteArgument", VtableEntry(&ConCommand::CompleteArgument), 11},
      {"HasCompletion", VtableEntry(&ConCommand::HasCompletion), 12},
      {"Execute", VtableEntry(&ConCommand::Execute), 13},
      // ConVar's overrides of slots 1-6 stay in place; its own start at slot 10.
      {"ConVar::IsCallable", VtableEntry(&ConVar::IsCallable), 2},
      {"ConVar::HasAnyFlag", VtableEntry(static_cast<bool (ConVar::*)(int) const>(&ConVar::HasAnyFlag)), 3},
      {"ConVar::Name", VtableEntry(static_cast<const char* (ConVar::*)() const>(&ConVar::Name)), 5},
      {"ConVar::IsHostRegistered", VtableEntry(&ConVar::IsHostRegistered), 7},
      {"SetFromText", VtableEntry(&ConVar::SetFromText), 11},
      {"SetFromFloat", VtableEntry(&ConVar::SetFromFloat), 12},
      {"SetFromInt", VtableEntry(&ConVar::SetFromInt), 13},
      {"ClampToRange", VtableEntry(&ConVar::ClampToRange), 14},
      {"StoreText", VtableEntry(&ConVar::StoreText), 15},
      {"SetupVariable", VtableEntry(&ConVar::SetupVariable), 16},
      // The IConVar face: five operations, no destructor.
      {"IConVar::SetInt", VtableEntry(&IConVar::SetInt), 0},
      {"IConVar::SetFloat", VtableEntry(&IConVar::SetFloat), 1},
      {"IConVar::SetText", VtableEntry(&IConVar::SetText), 2},
      {"IConVar::Name", VtableEntry(&IConVar::Name), 3},
      {"IConVar::HasAnyFlag", VtableEntry(&IConVar::HasAnyFlag), 4},
      {"Accessor", VtableEntry(&IConCommandBaseAccessor::RegisterCommandBase), 0},
  });
}

// Offsets of the fields in declared order (LP64).
class BaseProbe : public ConCommandBase {
 public:
  // Being unregistered keeps the probe out of the module's list, so building one does not affect
  // registration.
  BaseProbe() : ConCommandBase("test_probe", nullptr, FCVAR_UNREGISTERED) {}
  // Gives the distance in bytes from the ConCommandBase part of the object, which is where the
  // shared offsets are counted from.
  ptrdiff_t At(const void* field) const {
    return static_cast<const char*>(field) -
           reinterpret_cast<const char*>(static_cast<const ConCommandBase*>(this));
  }
  void Check() const {
    // The pointer to the virtual table takes the first eight bytes.
    EXPECT_EQ(At(&m_pNext), 8);
    EXPECT_EQ(At(&m_bRegistered), 16);
    // The flag at 16 needs one byte, but the pointer after it has to start at a multiple of eight,
    // hence 24.
    EXPECT_EQ(At(&m_pszName), 24);
    EXPECT_EQ(At(&m_pszHelpString), 32);
    EXPECT_EQ(At(&m_nFlags), 40);
  }
};

class CommandProbe : public ConCommand {
 public:
  CommandProbe()
      : ConCommand("test_probe", static_cast<FnCommandCallback_t>(nullptr), nullptr, FCVAR_UNREGISTERED) {}
  // Still counted from the base part, so a derived class's fields continue the base's numbering
  // and start at 48, the size of ConCommandBase.
  ptrdiff_t At(const void* field) const {
    return static_cast<const char*>(field) -
           reinterpret_cast<const char*>(static_cast<const ConCommandBase*>(this));
  }
  void Check() const {
    EXPECT_EQ(At(&m_fnCommandCallback), 48);
    // The same offset as the field above: the two callback members share storage, so only one of
    // them can be meaningful in a given command.
    EXPECT_EQ(At(&m_pCommandCallback), 48);
    EXPECT_EQ(At(&m_fnCompletionCallback), 56);
    // The completion callback ends at 64, and the size is rounded up to a multiple of eight for
    // the pointers inside.
    EXPECT_EQ(sizeof(ConCommand), 72u);  // the three flag bits share the word at 64
  }
};

class VarProbe : public ConVar {
 public:
  VarProbe() : ConVar("test_probe", "0", FCVAR_UNREGISTERED) {}
  // A ConVar holds two faces at different addresses. The static_cast selects the ConCommandBase
  // one; starting from the IConVar part would make each result 48 too small.
  ptrdiff_t At(const void* field) const {
    return static_cast<const char*>(field) -
           reinterpret_cast<const char*>(static_cast<const ConCommandBase*>(this));
  }
  void Check() const {
    EXPECT_EQ(At(static_cast<const IConVar*>(this)), 48);  // the face follows the base's fields
    // The IConVar part adds only its own table pointer, 48 + 8 = 56.
    EXPECT_EQ(At(&m_pParent), 56);
    EXPECT_EQ(At(&m_pszDefaultValue), 64);
    EXPECT_EQ(At(&m_pszString), 72);
    EXPECT_EQ(At(&m_StringLength), 80);
    EXPECT_EQ(At(&m_fValue), 84);
    EXPECT_EQ(At(&m_nValue), 88);
    EXPECT_EQ(At(&m_bHasMin), 92);
    // The flag at 92 is padded to four bytes, because a float must start at a multiple of four;
    // the maximum below follows the same pattern.
    EXPECT_EQ(At(&m_fMinVal), 96);
    EXPECT_EQ(At(&m_bHasMax), 100);
    EXPECT_EQ(At(&m_fMaxVal), 104);
    // The maximum ends at 108, and the pointer moves up to the next multiple of eight, 112; with
    // its eight bytes the object ends at 120.
    EXPECT_EQ(At(&m_fnChangeCallback), 112);
    EXPECT_EQ(sizeof(ConVar), 120u);
    // A variable that stands alone is its own parent, so code can go through m_pParent without a
    // null check.
    EXPECT_EQ(m_pParent, this);
  }
};

TEST(ConVarLayoutTest, FieldOffsets) {
  // Each probe is a temporary that is gone at the end of its statement, so the three objects with
  // the same name do not exist side by side.
  BaseProbe().Check();
  CommandProbe().Check();
  VarProbe().Check();
  // The flags end at 44 and the size is rounded up to 48, which is where the derived classes'
  // fields begin.
  EXPECT_EQ(sizeof(ConCommandBase), 48u);
}

}  // namespace
