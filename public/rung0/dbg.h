// Host runtime: message outputs and the fatal error report.
//
// Every message goes through one output hook. A host or a test installs its own
// hook to capture the exact text and its kind; the default writes Msg/DevMsg/DMsg
// and DebugString to stdout and the warnings to stderr.
#pragma once

#include <cstdarg>

#include "rung0/platform.h"

enum class SpewKind { Msg, Warning, DevMsg, DevWarning, DMsg, DebugString, Error };

// channel is null except for DMsg; level is 0 except for DMsg.
using SpewOutputFunc_t = void (*)(SpewKind kind, const char* channel, int level, const char* text);

// Installs the output hook; null restores the default. Returns the previous hook.
RUNG0_API SpewOutputFunc_t SpewSetOutput(SpewOutputFunc_t func);
// The hook now installed.
RUNG0_API SpewOutputFunc_t SpewGetOutput();

// Information for the user (SpewKind::Msg).
RUNG0_API void Msg(const char* fmt, ...) QFS_PRINTF(1, 2);
// A problem worth the user's attention (SpewKind::Warning).
RUNG0_API void Warning(const char* fmt, ...) QFS_PRINTF(1, 2);
// A note for developers (SpewKind::DevMsg).
RUNG0_API void DevMsg(const char* fmt, ...) QFS_PRINTF(1, 2);
// A problem for developers (SpewKind::DevWarning).
RUNG0_API void DevWarning(const char* fmt, ...) QFS_PRINTF(1, 2);
// A message of a named channel at a level (SpewKind::DMsg).
RUNG0_API void DMsg(const char* channel, int level, const char* fmt, ...) QFS_PRINTF(3, 4);

// Fatal error: formats the text, hands it to the fatal handler and never returns.
// The default handler writes the text to stderr and aborts. A handler that returns
// is followed by abort() as well.
using FatalErrorFunc_t = void (*)(const char* text);
// Installs the fatal handler (null: the default); returns the previous one.
RUNG0_API FatalErrorFunc_t SetFatalErrorHandler(FatalErrorFunc_t func);
[[noreturn]] RUNG0_API void Error(const char* fmt, ...) QFS_PRINTF(1, 2);
