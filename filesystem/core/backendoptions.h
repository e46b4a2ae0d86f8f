// The backend's options as the console variables set them now, read in line by
// each open (through each variable's parent, as every value read is).
#pragma once

#include "backend/backend.h"
#include "settings/convars.h"

[[gnu::always_inline]] inline BackendOptions CurrentBackendOptions() {
  BackendOptions options;
  options.native = filesystem_native.GetInt() != 0;
  options.bufferSize = filesystem_buffer_size.GetInt();
  options.unbufferedIo = filesystem_unbuffered_io.GetInt() != 0;
  options.useOverlappedIo = filesystem_use_overlapped_io.GetInt() != 0;
  options.maxStdioReadMiB = filesystem_max_stdio_read.GetInt();
  return options;
}
