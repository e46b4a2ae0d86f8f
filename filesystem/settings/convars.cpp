// The module's console variables and commands. All have flags 0; the help texts are
// shown by the host's console as they are.
#include "settings/convars.h"

// Defines the module's tunable settings and three console commands whose actions are plugged in
// through function pointers. A command's handler reads its pointer at the moment the command runs
// and passes it to RunHook, so a hook can be installed or replaced at any time after start-up. The
// null values are constant initialisation, so they cannot overwrite a hook that another file's
// static constructor has installed.
FsCommandHook_t g_pfnAsyncSuspendHook = nullptr;
FsCommandHook_t g_pfnAsyncResumeHook = nullptr;
FsCommandHook_t g_pfnLoaderDumpTableHook = nullptr;

namespace {
// The pointer arrives by value, so the test and the call use the same one even if the global
// changes in between.
void RunHook(FsCommandHook_t hook) {
  if (hook) hook();
}
void AsyncSuspendCommand(const CCommand&) { RunHook(g_pfnAsyncSuspendHook); }
void AsyncResumeCommand(const CCommand&) { RunHook(g_pfnAsyncResumeHook); }
void LoaderDumpTableCommand(const CCommand&) { RunHook(g_pfnLoaderDumpTableHook); }
}  // namespace

ConVar fs_report_sync_opens("fs_report_sync_opens", "0", 0, "0:Off, 1:Always, 2:Not during load");
ConVar fs_warning_mode("fs_warning_mode", "0", 0, "0:Off, 1:Warn main thread, 2:Warn other threads");
ConVar fs_monitor_read_from_pack("fs_monitor_read_from_pack", "0", 0, "0:Off, 1:Any, 2:Sync only");
ConVar filesystem_buffer_size("filesystem_buffer_size", "0", 0, "Size of per file buffers. 0 for none");
ConVar async_mode("async_mode", "0", 0, "Set the async filesystem mode (0 = async, 1 = synchronous)");
ConVar async_simulate_delay("async_simulate_delay", "0", 0,
                            "Simulate a delay of up to a set msec per file operation");
ConVar async_allow_held_files("async_allow_held_files", "1", 0, "Allow AsyncBegin/EndRead()");
ConCommand async_suspend("async_suspend", AsyncSuspendCommand, "", 0);
ConCommand async_resume("async_resume", AsyncResumeCommand, "", 0);
ConVar filesystem_unbuffered_io("filesystem_unbuffered_io", "1", 0, "");
ConVar filesystem_native("filesystem_native", "1", 0, "Use native FS or STDIO");
ConVar filesystem_max_stdio_read("filesystem_max_stdio_read", "16", 0, "");
ConVar filesystem_report_buffered_io("filesystem_report_buffered_io", "0", 0, "");
ConVar filesystem_use_overlapped_io("filesystem_use_overlapped_io", "1", 0, "");
// Levels are not a plain scale: -1 asks for everything, so a test such as "above 0" would treat it
// as off.
ConVar loader_spew_info("loader_spew_info", "0", 0,
                        "0:Off, 1:Timing, 2:Completions, 3:Late Completions, 4:Purges, -1:All ");
ConVar loader_spew_info_ex("loader_spew_info_ex", "0", 0, "(internal)");
// The empty help text leaves the command's name as its only description.
ConCommand loader_dump_table("loader_dump_table", LoaderDumpTableCommand, "", 0);
