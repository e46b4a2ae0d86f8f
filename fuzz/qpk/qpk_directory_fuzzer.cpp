// libFuzzer target: a packed-store directory file image through the parser, the
// name index, lookups, preload reads and listings. Damaged images, which a store
// refuses, come back from ReadDirectory as a report and end the input cleanly; no
// archive file is touched (reads stay within preload bytes).
#include <cstdint>
#include <cstring>
#include <string>

#include "packs/packedstore.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"

namespace {

void Quiet(SpewKind, const char*, int, const char*) {}

void FreeAll(PackedStoreNameList& list) {
  for (char* s : list) g_pMemAlloc->Free(s);
  list.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (SpewSetOutput(&Quiet), true);  // the malformed-tree notes
  (void)quiet;
  CPackedStoreMemorySource source(data, size);
  CPackedStore store;
  char error[600];
  if (!store.ReadDirectory(source, "fuzz", error, sizeof(error))) return 0;

  // Every listed file, looked up under its listed path and read from its preload.
  PackedStoreNameList dirs, files;
  store.ListEverything(dirs, files, true);
  std::string name;
  uint8_t preload[64];
  for (size_t i = 0; i < files.size() && i < 256; ++i) {
    for (size_t d = 0; d < dirs.size() && d < 8; ++d) {
      name = dirs[d];
      if (!name.empty()) name += '/';
      name += files[i];
      PackedStoreFileHandle_t h = store.LookupEntry(name.c_str());
      if (h.archiveIndex == -1) continue;
      const int count = h.preloadSize < sizeof(preload) ? h.preloadSize : static_cast<int>(sizeof(preload));
      if (store.ReadEntry(h, preload, count) != count) __builtin_trap();
    }
  }
  FreeAll(dirs);
  FreeAll(files);

  // Names and wildcards from the input's last bytes.
  const size_t tail = size < 96 ? size : 96;
  name.clear();
  if (tail) name.assign(reinterpret_cast<const char*>(data + size - tail), tail);
  name.resize(strnlen(name.c_str(), name.size()));
  store.LookupEntry(name.c_str());
  for (const char* suffix : {"", "/*", "/*.*", "*"}) {
    std::string wildcard = name + suffix;
    store.ListMatching(wildcard.c_str(), dirs, files, false);
    FreeAll(dirs);
    FreeAll(files);
  }
  return 0;
}
