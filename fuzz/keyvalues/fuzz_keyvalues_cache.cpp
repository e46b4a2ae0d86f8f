// Fuzzes the pre-parsed key-values cache loader: the input is a cache file.
// Every file a cache accepts is filled into a new tree and its first key name
// read; a refused input leaves the cache empty.
#include <cstdint>
#include <cstring>

#include "keyvalues/preparsedcache.h"
#include "rung0/dbg.h"
#include "rung1/filenamehandletable.h"
#include "rung1/keyvalues.h"

namespace {
void Silent(SpewKind, const char*, int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (SpewSetOutput(&Silent), true);
  (void)quiet;
  CFileNameHandleTable names;  // one per input: the table's index space is finite
  CPreparsedKeyValuesCache cache;
  if (!cache.Load(data, size, names, "fuzz.kvc")) {
    if (!cache.IsEmpty()) __builtin_trap();
    return 0;
  }
  for (FsFileNameHandle_t file : cache.Files()) {
    KeyValues* node = KeyValues::Create("");
    cache.Fill(node, file);
    node->DeleteNode();
    if (!cache.HasFile(file)) __builtin_trap();
    if (const char* first = cache.FirstKeyName(file)) (void)strlen(first);
  }
  return 0;
}
