// The host library's console-variable service, alone and with the module's
// registration.
#include "convar_test_support.h"
#include "rung0/dbg.h"

namespace {

// Exercises the host library's console service through ICvar, from lookup and command lines to
// listeners, deferred sets and registration. The fixture fetches the service and then disconnects
// the module, so most tests hand local objects over directly and mark them FCVAR_UNREGISTERED to
// keep them out of the module's own list. Tests in which a variable must reach the service by
// itself, to notify, defer or register, first call Connect with HostFactory. The service outlives
// each test, so the object names differ from test to test and its running counters are compared as
// differences.
void* HostFactory(const char* name, int* rc) { return QStdLib_CreateInterface(name, rc); }

TEST(HostFactoryTest, AnswersTheServiceVersionOnly) {
  int rc = -1;
  // rc starts at -1, so reading 0 afterwards proves that the factory wrote it.
  void* service = QStdLib_CreateInterface("QEngineCvar004", &rc);
  EXPECT_NE(service, nullptr);
  EXPECT_EQ(rc, 0);
  // One character short of the real version: a prefix must not match, and the refusal shows both
  // as a null pointer and as code 1.
  EXPECT_EQ(QStdLib_CreateInterface("QEngineCvar00", &rc), nullptr);
  EXPECT_EQ(rc, 1);
  // The return code is optional, and asking again gives the same object, not a new one.
  EXPECT_EQ(QStdLib_CreateInterface("QEngineCvar004", nullptr), service);
}

// Global because the spew handler is a plain function and cannot carry state; a test has to clear
// it before it starts capturing.
std::vector<std::string> g_warnings;
void CaptureSpew(SpewKind kind, const char*, int, const char* text) {
  if (kind == SpewKind::Warning) g_warnings.emplace_back(text);
}

class CvarServiceTest : public ConnectedTest {
 protected:
  void SetUp() override {
    svc = HostCvar();
    ASSERT_NE(svc, nullptr);
    DisconnectHostServices();  // objects below are handed to the service directly
  }
  // Permission for direct sets and the queue of deferred ones live in the service, so a test that
  // left either changed would alter the next one. Both are restored while svc is still in use,
  // before the base fixture takes over.
  void TearDown() override {
    svc->SetDirectSetsAllowed(true);
    svc->DiscardDeferredSets();
    ConnectedTest::TearDown();
  }
  ICvar* svc = nullptr;
};

TEST_F(CvarServiceTest, FindsObjectsWithoutCase) {
  ConVar var("Test_Svc_Var", "1", FCVAR_UNREGISTERED);
  ConCommand command("test_svc_cmd", static_cast<FnCommandCallback_t>(nullptr), "", FCVAR_UNREGISTERED);
  ScopedHeld heldVar(svc, &var);
  ScopedHeld heldCommand(svc, &command);

  EXPECT_TRUE(var.IsHostRegistered());
  EXPECT_EQ(svc->FindCommandBase("TEST_SVC_VAR"), &var);
  EXPECT_EQ(svc->FindVar("test_svc_var"), &var);
  // The typed lookups check the kind as well as the name: a variable's name gives null here
  // although FindCommandBase finds it.
  EXPECT_EQ(svc->FindCommand("test_svc_var"), nullptr);
  EXPECT_EQ(svc->FindCommand("Test_Svc_Cmd"), &command);
  EXPECT_EQ(svc->FindVar("test_svc_cmd"), nullptr);
  // "test_svc" begins both held names, so null here shows that the whole name has to match.
  EXPECT_EQ(svc->FindCommandBase("test_svc"), nullptr);
  EXPECT_EQ(svc->FindCommandBase(""), nullptr);
  EXPECT_EQ(svc->FindCommandBase(nullptr), nullptr);
  EXPECT_TRUE(svc->HoldsCommandBase(&var));
  EXPECT_EQ(svc->OwnerIdOf(&var), -1);  // handed over outside a registration

  // Removal clears the object's own registered mark along with the service's entry. The owner id
  // is -1 before and after, so that value alone does not tell whether an object is held.
  svc->RemoveCommandBase(&var);
  EXPECT_FALSE(var.IsHostRegistered());
  EXPECT_EQ(svc->FindVar("test_svc_var"), nullptr);
  EXPECT_EQ(svc->OwnerIdOf(&var), -1);
}

TEST_F(CvarServiceTest, RefusesASecondObjectOfTheSameName) {
  ConVar first("test_svc_dup", "1", FCVAR_UNREGISTERED);
  ConVar second("TEST_SVC_DUP", "2", FCVAR_UNREGISTERED);
  ScopedHeld heldFirst(svc, &first), removeSecond(svc, &second, false);
  g_warnings.clear();
  // The previous handler is kept and put back before the expectations run, so that only the two
  // adds in between are captured.
  SpewOutputFunc_t previous = SpewSetOutput(CaptureSpew);
  svc->AddCommandBase(&second);
  svc->AddCommandBase(&first);  // the same object again: accepted quietly
  SpewSetOutput(previous);

  EXPECT_FALSE(second.IsHostRegistered());
  EXPECT_FALSE(svc->HoldsCommandBase(&second));
  EXPECT_EQ(svc->FindVar("test_svc_dup"), &first);
  // Two adds leave exactly one warning, spelled as the refused object spells its name; adding the
  // first object again leaves none.
  EXPECT_EQ(g_warnings,
            (std::vector<std::string>{
                "Console name \"TEST_SVC_DUP\" is already registered; the second one is ignored\n"}));
}

TEST_F(CvarServiceTest, IteratesInNameOrder) {
  ConVar b("test_svc_iter_b", "0", FCVAR_UNREGISTERED);
  ConVar a("test_svc_iter_A", "0", FCVAR_UNREGISTERED);
  ConVar c("test_svc_iter_c", "0", FCVAR_UNREGISTERED);
  // Handed over as b, A, c, so the expected order cannot come from the order of adding.
  ScopedHeld hb(svc, &b), ha(svc, &a), hc(svc, &c);
  std::vector<std::string> names;
  for (int i = 0; i < svc->CommandBaseCount(); ++i) {
    const std::string name = svc->CommandBaseAt(i)->Name();
    // The service may hold other objects too, so only names that start with the test's prefix are
    // compared.
    if (name.rfind("test_svc_iter_", 0) == 0) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"test_svc_iter_A", "test_svc_iter_b", "test_svc_iter_c"}));
  // Valid indexes run from 0 to the count minus one; the positions just outside both ends give
  // null.
  EXPECT_EQ(svc->CommandBaseAt(-1), nullptr);
  EXPECT_EQ(svc->CommandBaseAt(svc->CommandBaseCount()), nullptr);
}

std::vector<std::string> g_executed;
// Writes the argument count, a colon and the argument text. The count includes the command's name
// but ArgS leaves it out and keeps the quotes, so the line test_svc_exec_cmd a "b c" is recorded
// as 3:a "b c".
void RecordArgs(const CCommand& args) {
  g_executed.push_back(std::to_string(args.ArgC()) + ":" + args.ArgS());
}

TEST_F(CvarServiceTest, ExecutesCommandLines) {
  ConVar var("test_svc_exec_var", "1", FCVAR_UNREGISTERED, "some help");
  ConCommand command("test_svc_exec_cmd", RecordArgs, "", FCVAR_UNREGISTERED);
  ScopedHeld hv(svc, &var), hc(svc, &command);
  g_executed.clear();

  EXPECT_TRUE(svc->ExecuteCommandLine("test_svc_exec_cmd a \"b c\""));
  EXPECT_EQ(g_executed, (std::vector<std::string>{"3:a \"b c\""}));
  // A variable's name followed by a value sets the variable; the result tells whether the name was
  // known, so the bare name below also gives true.
  EXPECT_TRUE(svc->ExecuteCommandLine("TEST_SVC_EXEC_VAR 42"));
  EXPECT_EQ(var.GetInt(), 42);
  EXPECT_TRUE(svc->ExecuteCommandLine("test_svc_exec_var"));  // prints it
  EXPECT_FALSE(svc->ExecuteCommandLine("test_svc_exec_unknown 1"));
  // A line without any word is answered like an unknown name, and so is null.
  EXPECT_FALSE(svc->ExecuteCommandLine("   "));
  EXPECT_FALSE(svc->ExecuteCommandLine(nullptr));
}

TEST_F(CvarServiceTest, SetsAndResetsVariablesByName) {
  // Default 8 and range 0 to 100; 0x400 is the bit that RevertFlaggedVars is asked for below.
  ConVar var("test_svc_set", "8", FCVAR_UNREGISTERED | 0x400, "", true, 0.0f, true, 100.0f);
  ScopedHeld held(svc, &var);
  EXPECT_TRUE(svc->SetVarFromText("test_svc_set", "12"));
  EXPECT_STREQ(svc->VarText("test_svc_set"), "12");
  // 500 is above the maximum, so 100 is stored, and a value set as a float gets text with six
  // decimals. The text set before it was kept as given, "12".
  EXPECT_TRUE(svc->SetVarFromFloat("test_svc_set", 500.0f));
  EXPECT_STREQ(svc->VarText("test_svc_set"), "100.000000");
  EXPECT_TRUE(svc->SetVarFromInt("test_svc_set", 3));
  EXPECT_EQ(var.GetInt(), 3);
  EXPECT_TRUE(svc->ResetVar("test_svc_set"));
  EXPECT_STREQ(var.GetString(), "8");
  // ResetVar has just put the value back to 8, so it is moved away again; otherwise the revert
  // would have nothing to show.
  var.SetFromInt(9);
  // At least 1 and not exactly 1, because other variables in the service may carry the same bit.
  EXPECT_GE(svc->RevertFlaggedVars(0x400), 1);
  EXPECT_EQ(var.GetInt(), 8);
  EXPECT_FALSE(svc->SetVarFromText("test_svc_missing", "1"));
  EXPECT_FALSE(svc->ResetVar("test_svc_missing"));
  EXPECT_EQ(svc->VarText("test_svc_missing"), nullptr);
}

// Answers one item with the received text in brackets, which lets the test see exactly what the
// service passes to a completion callback.
int CompleteSvc(const char* partial,
                char commands[COMMAND_COMPLETION_MAXITEMS][COMMAND_COMPLETION_ITEM_LENGTH]) {
  snprintf(commands[0], COMMAND_COMPLETION_ITEM_LENGTH, "[%s]", partial);
  return 1;
}

TEST_F(CvarServiceTest, CompletesNamesAndArguments) {
  ConVar var("test_svc_compl_var", "0", FCVAR_UNREGISTERED);
  ConCommand command("test_svc_compl_cmd", RecordArgs, "", FCVAR_UNREGISTERED, CompleteSvc);
  ConCommand plain("test_svc_compl_plain", RecordArgs, "", FCVAR_UNREGISTERED);
  ScopedHeld hv(svc, &var), hc(svc, &command), hp(svc, &plain);

  CCommandCompletionList names;
  // The typed prefix may differ in case; the items come back as registered and in name order, not
  // in the order of adding.
  EXPECT_EQ(svc->CompleteCommandLine("TEST_SVC_COMPL_", &names), 3);
  EXPECT_EQ(names.m_items,
            (std::vector<std::string>{"test_svc_compl_cmd", "test_svc_compl_plain", "test_svc_compl_var"}));
  CCommandCompletionList args;
  // Once a space follows the name, the command's callback supplies the items, and it receives the
  // whole line, not only the "x".
  EXPECT_EQ(svc->CompleteCommandLine("test_svc_compl_cmd x", &args), 1);
  EXPECT_EQ(args.m_items, (std::vector<std::string>{"[test_svc_compl_cmd x]"}));
  CCommandCompletionList none;
  // A command without a completion callback and a variable both offer nothing for arguments, and
  // the list stays empty.
  EXPECT_EQ(svc->CompleteCommandLine("test_svc_compl_plain x", &none), 0);
  EXPECT_EQ(svc->CompleteCommandLine("test_svc_compl_var x", &none), 0);
  EXPECT_TRUE(none.m_items.empty());
}

std::vector<std::string> g_heard;
// Records name, old text and old value cut to an integer: the change from "1" to "2" becomes
// test_svc_listen:1:1.
void Listener(IConVar* var, const char* oldText, float oldFloat) {
  g_heard.push_back(std::string(var->Name()) + ":" + oldText + ":" +
                    std::to_string(static_cast<int>(oldFloat)));
}

TEST_F(CvarServiceTest, ListenersHearEveryTextChange) {
  Connect(HostFactory);  // the variable notifies the connected service
  ConVar var("test_svc_listen", "1", FCVAR_UNREGISTERED);
  ScopedHeld removal(svc, &var, false);
  g_heard.clear();
  svc->AddChangeListener(Listener);
  // A second entry would make each change appear twice in g_heard and would need a second removal.
  svc->AddChangeListener(Listener);  // once only
  const unsigned serial = svc->ChangeSerial();
  var.SetFromText("2");
  var.SetFromInt(5);
  var.SetFromFloat(5.0f);  // unchanged: no notification
  svc->RemoveChangeListener(Listener);
  // Nobody listens any more, yet the serial still moves: the changes to 2, 5 and 6 count as three
  // while only the first two were heard.
  var.SetFromText("6");
  EXPECT_EQ(g_heard, (std::vector<std::string>{"test_svc_listen:1:1", "test_svc_listen:2:2"}));
  EXPECT_EQ(svc->ChangeSerial() - serial, 3u);
}

TEST_F(CvarServiceTest, DeferredSetsWaitForTheService) {
  Connect(HostFactory);
  // The added bit makes a set ask the service for permission first; without it the sets below
  // would take effect at once.
  ConVar var("test_svc_defer", "1", FCVAR_UNREGISTERED | 0x00100000);
  ScopedHeld removal(svc, &var, false);
  svc->SetDirectSetsAllowed(false);
  EXPECT_FALSE(svc->CanSetDirectly());
  var.SetFromText("5");
  var.SetFromFloat(2.5f);
  // The IConVar face leads to the same deferral as the variable's own setters, so all three kinds
  // of value are queued.
  static_cast<IConVar*>(&var)->SetInt(7);
  EXPECT_EQ(svc->PendingDeferredSets(), 3);
  EXPECT_EQ(var.GetInt(), 1);

  // Applied in order, even while direct sets stay disallowed.
  EXPECT_EQ(svc->RunDeferredSets(), 3);
  EXPECT_EQ(svc->PendingDeferredSets(), 0);
  // 5, then 2.5, then 7 were applied, so the last one stays; the reverse order would have ended at
  // 5.
  EXPECT_EQ(var.GetInt(), 7);
  EXPECT_STREQ(var.GetString(), "7");
  EXPECT_FALSE(svc->CanSetDirectly());

  // Null is queued like any other text and arrives as the empty string. Allowing direct sets does
  // not flush the queue, so this entry still waits for the run below.
  var.SetFromText(nullptr);
  svc->SetDirectSetsAllowed(true);
  EXPECT_EQ(svc->RunDeferredSets(), 1);
  EXPECT_STREQ(var.GetString(), "");
  var.SetFromText("9");  // allowed again: direct
  EXPECT_EQ(var.GetInt(), 9);
}

TEST_F(CvarServiceTest, RemovingAVariableDropsItsDeferredSets) {
  Connect(HostFactory);
  ConVar var("test_svc_defer_drop", "1", FCVAR_UNREGISTERED | 0x00800000);
  ScopedHeld held(svc, &var);
  svc->SetDirectSetsAllowed(false);
  var.SetFromText("5");
  ASSERT_EQ(svc->PendingDeferredSets(), 1);
  // A queued set refers to its variable, which may be destroyed once it is removed, so removal has
  // to drop the entry as well.
  svc->RemoveCommandBase(&var);
  EXPECT_EQ(svc->PendingDeferredSets(), 0);
}

TEST_F(CvarServiceTest, RegistrationThroughTheService) {
  Connect(HostFactory);
  // Without FCVAR_UNREGISTERED these objects enter the module's list, which ConVar_Register hands
  // over.
  ConVar first("test_svc_reg_first", "1");
  ConCommand command("test_svc_reg_cmd", RecordArgs);
  ScopedHeld removeFirst(svc, &first, false), removeCommand(svc, &command, false);
  const int doneBefore = svc->RegistrationDoneCount();

  ConVar_Register(0, nullptr);
  ASSERT_TRUE(ConVar_IsRegistered());
  const int owner = first.OwnerId();
  EXPECT_GE(owner, 0);
  EXPECT_EQ(svc->RegistrationDoneCount(), doneBefore + 1);
  EXPECT_EQ(svc->OwnerIdOf(&first), owner);
  EXPECT_EQ(svc->OwnerIdOf(&command), owner);
  EXPECT_TRUE(first.IsHostRegistered());
  EXPECT_EQ(svc->FindVar("test_svc_reg_first"), &first);

  // Created after registration: announced at once.
  ConVar late("test_svc_reg_late", "2");
  ScopedHeld removeLate(svc, &late, false);
  EXPECT_TRUE(late.IsHostRegistered());
  EXPECT_EQ(svc->OwnerIdOf(&late), owner);
  const int held = svc->OwnerCommandCount(owner);
  // At least the two listed objects and the late one; the same registration may have handed over
  // others.
  EXPECT_GE(held, 3);

  // Removal goes by owner id, so it also takes the object that was announced after registration.
  ConVar_Unregister();
  EXPECT_EQ(svc->OwnerCommandCount(owner), 0);
  EXPECT_FALSE(first.IsHostRegistered());
  EXPECT_FALSE(late.IsHostRegistered());
  EXPECT_EQ(svc->FindVar("test_svc_reg_first"), nullptr);
  EXPECT_EQ(first.OwnerId(), -1);

  // The list was emptied by the first registration: only what was created since is
  // handed over again.
  ConVar_Register(0, nullptr);
  // OwnerId gives the module's current id, not the object's state: first reports the new id
  // although the service no longer holds it.
  const int owner2 = first.OwnerId();
  EXPECT_NE(owner2, owner);
  EXPECT_EQ(svc->RegistrationDoneCount(), doneBefore + 2);
  EXPECT_FALSE(svc->HoldsCommandBase(&first));
  EXPECT_FALSE(svc->HoldsCommandBase(&command));
  EXPECT_EQ(svc->OwnerIdOf(&late), owner2);
  EXPECT_EQ(svc->OwnerCommandCount(owner2), 1);
  ConVar_Unregister();
}

TEST_F(CvarServiceTest, ObjectsDestroyedBeforeRegistrationAreNotHandedOver) {
  {
    // Not connected: it waits in the list only.
    ConVar shortLived("test_svc_short_lived", "1");
  }
  // Connecting comes after the variable's scope has ended. Its destructor must have taken it off
  // the list, or registration would hand over a pointer to a dead object.
  Connect(HostFactory);
  ConVar_Register(0, nullptr);
  EXPECT_EQ(svc->FindVar("test_svc_short_lived"), nullptr);
}

}  // namespace
