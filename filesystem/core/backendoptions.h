// The backend's options as the console variables set them now, read in line by
// each open (five relaxed loads from the variables' one-line mirror).
#pragma once

#include "backend/backend.h"
#include "settings/convars.h"

[[gnu::always_inline]] inline BackendOptions CurrentBackendOptions() {
  BackendOptions options;
  const BackendConvarValues& v = g_backendConvarValues;
  options.native = v.native.load(std::memory_order_relaxed) != 0;
  options.bufferSize = v.bufferSize.load(std::memory_order_relaxed);
  options.unbufferedIo = v.unbufferedIo.load(std::memory_order_relaxed) != 0;
  options.useOverlappedIo = v.useOverlappedIo.load(std::memory_order_relaxed) != 0;
  options.maxStdioReadMiB = v.maxStdioReadMiB.load(std::memory_order_relaxed);
  return options;
}
