// The backend's options for one open: the console variables as they stand now
// (read through each variable's parent, as every value read is) and what the
// opener adds. In line in every open.
#pragma once

#include "backend/backend.h"
#include "settings/convars.h"

[[gnu::always_inline]] inline BackendOptions CurrentBackendOptions(bool deferSize = false,
                                                                   void* (*placeFile)(void*, size_t) = nullptr,
                                                                   void* placeContext = nullptr,
                                                                   size_t fixedNameLength = 0) {
  BackendOptions options;
  options.native = filesystem_native.GetInt() != 0;
  options.bufferSize = filesystem_buffer_size.GetInt();
  options.unbufferedIo = filesystem_unbuffered_io.GetInt() != 0;
  options.useOverlappedIo = filesystem_use_overlapped_io.GetInt() != 0;
  options.maxStdioReadMiB = filesystem_max_stdio_read.GetInt();
  options.deferSize = deferSize;
  options.placeFile = placeFile;
  options.placeContext = placeContext;
  options.fixedNameLength = fixedNameLength;
  return options;
}
