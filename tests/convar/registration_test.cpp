// Connecting to the host's services and registering the module's objects.
#include "convar_test_support.h"

namespace {

// Checks the module's side of the connection: how ConnectHostServices questions the factories, and
// which service calls follow from registering, unregistering and setting values. Recording
// services stand in for the host and log each call as text, so a comparison covers order as well
// as content. The factories go through Answer, which notes who was asked for what. Connection,
// object list and logs are shared by the whole process, so the fixtures reset what they can, and
// several tests clear the log again once their objects exist.
RecordingCvar g_recorder;
RecordingCvar g_otherRecorder;
// Only its address matters: it is the pointer HostProcessUtils should hand back.
int g_processUtils;

struct FactoryCall {
  std::string factory;
  std::string name;
  // Noted because the connecting code is expected to ask without a return code.
  bool nullReturnCode;
};
std::vector<FactoryCall> g_factoryCalls;

// Records the request before answering, so refused ones are counted too. An unknown name leaves
// the answer null and gives code 1; the code is written only when the caller passed a place for
// it.
void* Answer(const char* factory, const char* name, int* returnCode, void* cvarAnswer, void* utilsAnswer) {
  g_factoryCalls.push_back({factory, name, returnCode == nullptr});
  void* answer = nullptr;
  if (strcmp(name, CVAR_INTERFACE_VERSION) == 0) answer = cvarAnswer;
  if (strcmp(name, "QProcessUtils001") == 0) answer = utilsAnswer;
  if (returnCode) *returnCode = answer ? 0 : 1;
  return answer;
}
void* RecorderFactory(const char* name, int* rc) {
  // The conversion to ICvar* has to happen before the pointer becomes void*, since the receiver
  // turns it back into ICvar* and void* carries no offset between the two types.
  return Answer("recorder", name, rc, static_cast<ICvar*>(&g_recorder), nullptr);
}
void* OtherFactory(const char* name, int* rc) {
  return Answer("other", name, rc, static_cast<ICvar*>(&g_otherRecorder), &g_processUtils);
}
void* NothingFactory(const char* name, int* rc) { return Answer("nothing", name, rc, nullptr, nullptr); }

class ConnectTest : public ConnectedTest {
 protected:
  // A connection left over from before would make ConnectHostServices ignore the test's factories,
  // so it is dropped first.
  void SetUp() override {
    DisconnectHostServices();
    g_factoryCalls.clear();
  }
};

TEST_F(ConnectTest, AsksEachFactoryUntilEachServiceIsFound) {
  CreateInterfaceFn factories[] = {NothingFactory, RecorderFactory, OtherFactory, OtherFactory};
  ConnectHostServices(factories, 4);
  EXPECT_EQ(cvar, &g_recorder);
  EXPECT_EQ(ConVarService(), &g_recorder);
  EXPECT_EQ(HostProcessUtils(), &g_processUtils);

  // "nothing" is asked for both, "recorder" for both (it has no utilities), the first
  // "other" for the utilities only, the second not at all.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"nothing", CVAR_INTERFACE_VERSION},  {"nothing", "QProcessUtils001"},
      {"recorder", CVAR_INTERFACE_VERSION}, {"recorder", "QProcessUtils001"},
      {"other", "QProcessUtils001"},
  };
  // Stops the test on a mismatch, because the loop below indexes the recorded calls by the
  // expected count.
  ASSERT_EQ(g_factoryCalls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g_factoryCalls[i].factory, expected[i].first) << i;
    EXPECT_EQ(g_factoryCalls[i].name, expected[i].second) << i;
    EXPECT_TRUE(g_factoryCalls[i].nullReturnCode) << i;
  }
}

TEST_F(ConnectTest, RunsOncePerLoadAndKeepsTheFirstAnswer) {
  CreateInterfaceFn first = RecorderFactory;
  CreateInterfaceFn second = OtherFactory;
  ConnectHostServices(&first, 1);
  ConnectHostServices(&second, 1);
  EXPECT_EQ(cvar, &g_recorder);
  // OtherFactory could have supplied the utilities, but the second connect is ignored as a whole
  // and does not fill gaps left by the first.
  EXPECT_EQ(HostProcessUtils(), nullptr);
  for (const FactoryCall& call : g_factoryCalls) EXPECT_EQ(call.factory, "recorder");
}

TEST_F(ConnectTest, EmptyFactoryListStillCountsAsTheConnection) {
  CreateInterfaceFn factory = RecorderFactory;
  // With a count of 0 no factory is asked, yet the call uses up the one connection.
  ConnectHostServices(&factory, 0);
  ConnectHostServices(&factory, 1);  // already connected
  EXPECT_EQ(cvar, nullptr);
  EXPECT_TRUE(g_factoryCalls.empty());
  ConnectHostServices(nullptr, 3);  // still nothing
  EXPECT_EQ(cvar, nullptr);
}

TEST_F(ConnectTest, DisconnectClearsEverythingAndAllowsANewConnection) {
  CreateInterfaceFn factory = OtherFactory;
  ConnectHostServices(&factory, 1);
  ASSERT_EQ(cvar, &g_otherRecorder);
  DisconnectHostServices();
  EXPECT_EQ(cvar, nullptr);
  EXPECT_EQ(ConVarService(), nullptr);
  EXPECT_EQ(HostProcessUtils(), nullptr);
  DisconnectHostServices();  // not connected: nothing

  factory = RecorderFactory;
  ConnectHostServices(&factory, 1);
  EXPECT_EQ(cvar, &g_recorder);
}

// ---------------------------------------------------------------------------------

class RegistrationTest : public ConnectedTest {
 protected:
  // The logs are emptied before connecting so that each test starts from nothing, and
  // canSetDirectly is set again because the deferral test leaves it false.
  void SetUp() override {
    g_recorder.log.clear();
    g_recorder.added.clear();
    g_recorder.canSetDirectly = true;
    Connect(RecorderFactory);
  }
};

TEST_F(RegistrationTest, HandsTheListOverNewestFirstThenSaysDone) {
  ConVar first("test_reg_first", "1");
  ConVar hidden("test_reg_hidden", "1", FCVAR_UNREGISTERED);
  ConCommand second("test_reg_second", static_cast<FnCommandCallback_t>(nullptr));
  const bool announcedAtOnce = !g_recorder.added.empty();  // an earlier test registered
  g_recorder.log.clear();

  // The bits given here are added to each object handed over; the hidden one is not in the list
  // and so stays without 0x40.
  ConVar_Register(0x40, nullptr);
  EXPECT_TRUE(ConVar_IsRegistered());
  // The recorder has already moved on to its next id, so the one it gave out is one less.
  EXPECT_EQ(first.OwnerId(), g_recorder.nextOwnerId - 1);

  // The list runs newest first; objects listed before this test (statics) may precede.
  std::vector<std::string> ours;
  for (const std::string& entry : g_recorder.log)
    if (entry == "NewOwnerId" || entry == "Done" || entry.find("test_reg_") != std::string::npos)
      ours.push_back(entry);
  EXPECT_EQ(ours,
            (std::vector<std::string>{"NewOwnerId", "Add:test_reg_second", "Add:test_reg_first", "Done"}))
      << "announced at once: " << announcedAtOnce;
  // Looks at the unfiltered log: no object, from this test or elsewhere, may follow the closing
  // call.
  EXPECT_EQ(g_recorder.log.back(), "Done");
  EXPECT_TRUE(first.HasAnyFlag(0x40));
  EXPECT_TRUE(second.HasAnyFlag(0x40));
  EXPECT_FALSE(hidden.HasAnyFlag(0x40));
}

TEST_F(RegistrationTest, SecondRegistrationDoesNothing) {
  ConVar_Register(0, nullptr);
  // OwnerId reports the module's id, so the shared empty variable is enough to read it without
  // creating an object that would log calls of its own.
  const int owner = EmptyConVar()->OwnerId();
  g_recorder.log.clear();
  ConVar_Register(0, nullptr);
  EXPECT_TRUE(g_recorder.log.empty());
  EXPECT_EQ(EmptyConVar()->OwnerId(), owner);
}

TEST_F(RegistrationTest, UnregisterRemovesTheOwnerOnceAndOnlyWhenRegistered) {
  ConVar_Unregister();  // not registered: nothing
  EXPECT_TRUE(g_recorder.log.empty());

  ConVar_Register(0, nullptr);
  const int owner = EmptyConVar()->OwnerId();
  EXPECT_GE(owner, 0);
  g_recorder.log.clear();
  ConVar_Unregister();
  ConVar_Unregister();
  // Two calls leave one entry, and the objects go together by owner id instead of one by one.
  EXPECT_EQ(g_recorder.log, (std::vector<std::string>{"RemoveOwner:" + std::to_string(owner)}));
  EXPECT_FALSE(ConVar_IsRegistered());
  EXPECT_EQ(EmptyConVar()->OwnerId(), -1);
}

TEST_F(RegistrationTest, NothingHappensWithoutAService) {
  DisconnectHostServices();
  ConVar var("test_reg_noservice", "3", 0, "", false, 0, false, 0, nullptr);
  ConVar_Register(0, nullptr);
  EXPECT_FALSE(ConVar_IsRegistered());
  var.SetFromText("4");  // no notification anywhere
  EXPECT_EQ(var.GetInt(), 4);
  ConVar_Unregister();
  // The recorder still exists but is no longer connected, so an entry here would mean that the
  // module kept using the old pointer.
  EXPECT_TRUE(g_recorder.log.empty());
}

TEST_F(RegistrationTest, TextChangesAreNotifiedAfterTheCallback) {
  // A lambda that becomes a plain function pointer cannot capture, but it can use a static local.
  static std::vector<std::string>* s_log = &g_recorder.log;
  ConVar var("test_reg_notify", "1", FCVAR_UNREGISTERED, "", false, 0, false, 0,
             [](IConVar* v, const char* oldText, float) {
               s_log->push_back(std::string("Callback:") + v->Name() + ":" + oldText);
             });
  g_recorder.log.clear();  // after an earlier registration even unlisted objects announce themselves
  var.SetFromText("2");
  var.SetFromInt(2);  // same value: nothing
  // The old value travels as text and as a number, "1" and 1.000000. The callback comes first, so
  // the variable's own code has run by the time the service hears of the change.
  EXPECT_EQ(g_recorder.log,
            (std::vector<std::string>{"Callback:test_reg_notify:1", "Notify:test_reg_notify:1:1.000000"}));
}

// Records which accessor was used. Static: the module keeps the accessor in use.
struct CountingAccessor final : IConCommandBaseAccessor {
  std::vector<std::string> names;
  // Accepts the object without passing it to the service, so any Add entry for it would have to
  // come from the default accessor.
  bool RegisterCommandBase(ConCommandBase* base) override {
    names.emplace_back(base->Name());
    return true;
  }
};
CountingAccessor g_accessor;

TEST_F(RegistrationTest, UsesTheGivenAccessor) {
  ConVar var("test_reg_accessor", "1");
  g_recorder.log.clear();  // it may have announced itself through an earlier accessor
  ConVar_Register(0, &g_accessor);
  // Searched for instead of compared as a whole, because other listed objects pass through the
  // same accessor.
  EXPECT_NE(std::find(g_accessor.names.begin(), g_accessor.names.end(), "test_reg_accessor"),
            g_accessor.names.end());
  // The default accessor was not used for it.
  for (const std::string& entry : g_recorder.log) EXPECT_NE(entry, "Add:test_reg_accessor");
}

TEST_F(RegistrationTest, DeferredSetsAskTheServiceFirst) {
  struct Case {
    int flags;
    bool canSetDirectly;
    bool deferred;
  };
  // Each of the three deferring bits is tried alone with the service refusing. 0x00400000 lies
  // between them but is not one of them, so its sets go through even then, and with permission a
  // deferring bit has no effect either.
  const Case cases[] = {
      {0x00100000, false, true}, {0x00200000, false, true},  {0x00800000, false, true},
      {0x00100000, true, false}, {0x00400000, false, false}, {0, false, false},
  };
  for (const Case& c : cases) {
    g_recorder.canSetDirectly = c.canSetDirectly;
    g_recorder.log.clear();
    ConVar var("test_reg_defer", "1", FCVAR_UNREGISTERED | c.flags);
    var.SetFromText("5");
    var.SetFromFloat(2.5f);
    var.SetFromInt(7);
    std::vector<std::string> defers;
    // The log may hold other entries, such as the permission question, so only those that start
    // with "Defer" are kept.
    for (const std::string& entry : g_recorder.log)
      if (entry.rfind("Defer", 0) == 0) defers.push_back(entry);
    if (c.deferred) {
      EXPECT_EQ(defers, (std::vector<std::string>{"DeferText:5", "DeferFloat:2.500000", "DeferInt:7"}))
          << std::hex << c.flags;
      // A deferred set leaves the variable untouched, both number and text, until the service
      // applies it.
      EXPECT_EQ(var.GetInt(), 1);
      EXPECT_STREQ(var.GetString(), "1");
    } else {
      EXPECT_TRUE(defers.empty()) << std::hex << c.flags;
      // The three sets took effect one after another, 5, 2.5 and 7, so the last one remains.
      EXPECT_EQ(var.GetInt(), 7);
    }
    // Only variables with one of the bits ask.
    const bool asked =
        std::find(g_recorder.log.begin(), g_recorder.log.end(), "CanSetDirectly") != g_recorder.log.end();
    EXPECT_EQ(asked, (c.flags & FCVAR_DEFERRED_SET_MASK) != 0) << std::hex << c.flags;
  }
}

}  // namespace
