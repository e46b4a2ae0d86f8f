// The module's console variables and commands (registered with the host at
// file-system start-up). Code in the module only reads the variables.
#pragma once

#include "rung1/convar.h"

extern ConVar fs_report_sync_opens;       // 0:Off, 1:Always, 2:Not during load
extern ConVar fs_warning_mode;            // 0:Off, 1:Warn main thread, 2:Warn other threads
extern ConVar fs_monitor_read_from_pack;  // 0:Off, 1:Any, 2:Sync only
extern ConVar filesystem_buffer_size;     // per-file buffer size, 0 for none
extern ConVar async_mode;                 // 0 async, 1 synchronous
extern ConVar async_simulate_delay;       // simulated delay (msec) per file operation
extern ConVar async_allow_held_files;     // allow held files (begin/end read)
extern ConCommand async_suspend;
extern ConCommand async_resume;
extern ConVar filesystem_unbuffered_io;
extern ConVar filesystem_native;  // native file system or stdio
extern ConVar filesystem_max_stdio_read;
extern ConVar filesystem_report_buffered_io;  // registered only; never read
extern ConVar filesystem_use_overlapped_io;
extern ConVar loader_spew_info;     // loader diagnostics level
extern ConVar loader_spew_info_ex;  // registered only; never read
extern ConCommand loader_dump_table;

// What the commands run. Each is installed by the subsystem that owns the action
// (the async layer: suspend and resume; the queued loader: its table dump); while
// a hook is null its command does nothing. Install them on the main thread, where
// the host runs commands.
using FsCommandHook_t = void (*)();
extern FsCommandHook_t g_pfnAsyncSuspendHook;
extern FsCommandHook_t g_pfnAsyncResumeHook;
extern FsCommandHook_t g_pfnLoaderDumpTableHook;
