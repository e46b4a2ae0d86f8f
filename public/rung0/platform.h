// Host runtime: platform basics (export macro, time, debugger, logging).
#pragma once

#include <cstdint>

#if defined(RUNG0_BUILDING)
#define RUNG0_API __attribute__((visibility("default")))
#else
#define RUNG0_API
#endif

#define QFS_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Monotonic clock; only differences are meaningful.
RUNG0_API double Plat_FloatTime();
RUNG0_API uint32_t Plat_MSTime();

// True while a debugger is attached to this process (TracerPid in /proc).
RUNG0_API bool Plat_IsInDebugSession();
// Text for an attached debugger. Routed through the spew output as SpewKind::DebugString.
RUNG0_API void Plat_DebugString(const char* text);

// The whole command line as one text (arguments joined by single spaces).
RUNG0_API const char* Plat_GetCommandLine();

// Developer log line prefixed with the time since start-up; goes to the spew output as Msg.
RUNG0_API void COM_TimestampedLog(const char* fmt, ...) QFS_PRINTF(1, 2);
