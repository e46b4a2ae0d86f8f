// The module's table of console variables and commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "qstdlib/hostfactory.h"
#include "qstdlib/icvar.h"
#include "settings/convars.h"

namespace {

// The base pointer lets one loop check variables and commands alike. isCommand later picks the
// static_cast, so it must agree with the object's real type.
struct Entry {
  ConCommandBase* object;
  const char* name;
  bool isCommand;
  const char* defaultValue;  // null for commands
  const char* help;
};

// Names, defaults and help texts are written out again as literals, so a change in the
// declarations fails here until the table follows. The order of the rows does not matter to the
// tests.
const Entry kTable[] = {
    {&fs_report_sync_opens, "fs_report_sync_opens", false, "0", "0:Off, 1:Always, 2:Not during load"},
    {&fs_warning_mode, "fs_warning_mode", false, "0", "0:Off, 1:Warn main thread, 2:Warn other threads"},
    {&fs_monitor_read_from_pack, "fs_monitor_read_from_pack", false, "0", "0:Off, 1:Any, 2:Sync only"},
    {&filesystem_buffer_size, "filesystem_buffer_size", false, "0", "Size of per file buffers. 0 for none"},
    {&async_mode, "async_mode", false, "0", "Set the async filesystem mode (0 = async, 1 = synchronous)"},
    {&async_simulate_delay, "async_simulate_delay", false, "0",
     "Simulate a delay of up to a set msec per file operation"},
    {&async_allow_held_files, "async_allow_held_files", false, "1", "Allow AsyncBegin/EndRead()"},
    {&async_suspend, "async_suspend", true, nullptr, ""},
    {&async_resume, "async_resume", true, nullptr, ""},
    {&filesystem_unbuffered_io, "filesystem_unbuffered_io", false, "1", ""},
    {&filesystem_native, "filesystem_native", false, "1", "Use native FS or STDIO"},
    {&filesystem_max_stdio_read, "filesystem_max_stdio_read", false, "16", ""},
    {&filesystem_report_buffered_io, "filesystem_report_buffered_io", false, "0", ""},
    {&filesystem_use_overlapped_io, "filesystem_use_overlapped_io", false, "1", ""},
    {&loader_spew_info, "loader_spew_info", false, "0",
     "0:Off, 1:Timing, 2:Completions, 3:Late Completions, 4:Purges, -1:All "},
    {&loader_spew_info_ex, "loader_spew_info_ex", false, "0", "(internal)"},
    {&loader_dump_table, "loader_dump_table", true, nullptr, ""},
};
// 14 variables and 3 commands. A new row changes this count and also the 18 expected from
// OwnerCommandCount below.
static_assert(std::size(kTable) == 17);

TEST(SettingsTableTest, EveryEntryAsDeclared) {
  for (const Entry& e : kTable) {
    EXPECT_STREQ(e.object->Name(), e.name);
    EXPECT_STREQ(e.object->HelpText(), e.help) << e.name;
    EXPECT_EQ(e.object->IsCallable(), e.isCommand) << e.name;
    // -1 has every bit set, so a single flag of whatever kind would make this true.
    EXPECT_FALSE(e.object->HasAnyFlag(-1)) << e.name;  // flags 0
    if (e.isCommand) {
      EXPECT_FALSE(static_cast<ConCommand*>(e.object)->HasCompletion()) << e.name;
    } else {
      const ConVar* var = static_cast<const ConVar*>(e.object);
      EXPECT_STREQ(var->GetDefault(), e.defaultValue) << e.name;
      // The current value must still be the default, so a test that changes a variable has to
      // reset it.
      EXPECT_STREQ(var->GetString(), e.defaultValue) << e.name;
      // The number is checked apart from the text: "16" for filesystem_max_stdio_read must also
      // read as 16.
      EXPECT_EQ(var->GetInt(), atoi(e.defaultValue)) << e.name;
    }
  }
}

// At namespace scope because the hooks are lambdas without captures, which cannot count in a
// test's local variables.
int g_suspends, g_resumes, g_dumps;

TEST(SettingsTableTest, CommandsRunTheirHooks) {
  CCommand args("any");
  // The hooks are globals, so they are cleared first to make sure the calls below meet null ones.
  g_pfnAsyncSuspendHook = g_pfnAsyncResumeHook = g_pfnLoaderDumpTableHook = nullptr;
  async_suspend.Execute(args);  // no hooks: nothing
  async_resume.Execute(args);
  loader_dump_table.Execute(args);

  g_pfnAsyncSuspendHook = [] { ++g_suspends; };
  g_pfnAsyncResumeHook = [] { ++g_resumes; };
  g_pfnLoaderDumpTableHook = [] { ++g_dumps; };
  // Two suspends against one resume show that these two commands do not run each other's hook.
  async_suspend.Execute(args);
  async_suspend.Execute(args);
  async_resume.Execute(args);
  loader_dump_table.Execute(args);
  EXPECT_EQ(g_suspends, 2);
  EXPECT_EQ(g_resumes, 1);
  EXPECT_EQ(g_dumps, 1);
  // Leaves no hook behind for whichever test runs next.
  g_pfnAsyncSuspendHook = g_pfnAsyncResumeHook = g_pfnLoaderDumpTableHook = nullptr;
}

// Forwards to the library's own factory, so the test program plays the host.
void* HostFactory(const char* name, int* rc) { return QStdLib_CreateInterface(name, rc); }

TEST(SettingsTableTest, RegisteredWithTheHost) {
  CreateInterfaceFn factory = HostFactory;
  ConnectHostServices(&factory, 1);
  ICvar* service = ConVarService();
  ASSERT_NE(service, nullptr);

  ConVar_Register(0, nullptr);
  // Read after registration and kept in a local, because the count is asked for again once the
  // variables are unregistered.
  const int owner = fs_warning_mode.OwnerId();
  ASSERT_GE(owner, 0);
  for (const Entry& e : kTable) {
    // Compares addresses: the lookup must give back the declared object itself.
    EXPECT_EQ(service->FindCommandBase(e.name), e.object) << e.name;
    EXPECT_EQ(service->OwnerIdOf(e.object), owner) << e.name;
    EXPECT_TRUE(e.object->IsHostRegistered()) << e.name;
  }
  // The table and the library's empty variable are all this program has.
  EXPECT_EQ(service->OwnerCommandCount(owner), 18);

  // The host's console reaches them by name.
  EXPECT_TRUE(service->ExecuteCommandLine("FS_WARNING_MODE 2"));
  // The upper-case command line reached the variable declared in lower case.
  EXPECT_EQ(fs_warning_mode.GetInt(), 2);
  // Brings back the default "0", which EveryEntryAsDeclared relies on if it runs later.
  EXPECT_TRUE(service->ResetVar("fs_warning_mode"));
  EXPECT_EQ(fs_warning_mode.GetInt(), 0);
  // CommandsRunTheirHooks may have left 2 here, and exactly 1 is expected below.
  g_suspends = 0;
  g_pfnAsyncSuspendHook = [] { ++g_suspends; };
  EXPECT_TRUE(service->ExecuteCommandLine("async_suspend"));
  EXPECT_EQ(g_suspends, 1);
  g_pfnAsyncSuspendHook = nullptr;

  ConVar_Unregister();
  EXPECT_EQ(service->OwnerCommandCount(owner), 0);
  // Comes last, since the service is still queried after ConVar_Unregister.
  DisconnectHostServices();
}

}  // namespace
