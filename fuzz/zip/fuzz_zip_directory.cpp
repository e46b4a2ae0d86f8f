// Fuzzes the zip reader: the input is the containing file (in memory). The zip
// is parsed at offset 0 and, when the first byte allows, at a start offset inside
// the input (as a map pack's lump), each time with the input's real size and with
// a claimed size taken from the input (which may exceed the bytes there are). An
// input that is a map header has its pack lump parsed as a map mount would. Every
// entry found is looked up by its own name, opened and read in pieces with seeks,
// around a discard and reload of the preload section, and a few hostile names are
// looked up.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/filehandle.h"
#include "packs/mapheader.h"
#include "packs/zippackfile.h"
#include "rung0/dbg.h"
#include "stdio/filesystem_stdio.h"

namespace {

void Silent(SpewKind, const char*, int, const char*) {}

CFileSystem_Stdio& FileSystem() {
  static CFileSystem_Stdio& fs = [] () -> CFileSystem_Stdio& {
    SpewSetOutput(&Silent);
    TheFileSystem().StartUp();
    return TheFileSystem();
  }();
  return fs;
}

// Reads an entry in pieces whose sizes and seeks come from the input, bounded so
// that one input stays fast (decoded preload reads cost their position).
void ReadEntry(CFileHandle* handle, const uint8_t* data, size_t size) {
  static char buffer[8192];
  uint32_t choice = 0x9E3779B9u;
  for (size_t i = 0; i < 24; ++i) {
    choice = choice * 33 + (size ? data[i % size] : 0);
    const int piece = static_cast<int>(choice % sizeof(buffer)) + 1;
    if (choice & 0x10000) handle->Seek(static_cast<int64_t>(choice % (1u << 20)) - 4096, static_cast<int>(choice >> 20) % 3);
    const int n = handle->Read(buffer, sizeof(buffer), piece);
    if (n < 0 || n > piece) __builtin_trap();
  }
  handle->Seek(0, FILESYSTEM_SEEK_TAIL);
  if (handle->Read(buffer, sizeof(buffer), 1) != 0) __builtin_trap();  // nothing past the end
}

void Exercise(CZipPackFile* pack, const uint8_t* data, size_t size) {
  const int count = pack->EntryCount() < 64 ? pack->EntryCount() : 64;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < count; ++i) {
      char name[MAX_PATH];
      if (!pack->DescribeEntry(i, name, sizeof(name))) continue;
      int index;
      uint64_t offset;
      uint32_t entrySize;
      if (!pack->FindEntry(name, &index, &offset, &entrySize)) continue;
      std::unique_ptr<CFileHandle> handle(pack->OpenEntry(name, (i & 1) ? "rb" : "rt"));
      if (!handle || handle->Size() != entrySize) __builtin_trap();
      ReadEntry(handle.get(), data, size);
    }
    pack->DiscardPreload();
    pack->LoadPreload();
  }
  static const char* const hostile[] = {"", ".", "..", "../a", "a/../../b", "\\\\", "//x//y", "__preload_section.pre"};
  for (const char* name : hostile) {
    int index;
    uint64_t offset;
    uint32_t entrySize;
    pack->FindEntry(name, &index, &offset, &entrySize);
  }
  char longName[1200];
  memset(longName, 'a', sizeof(longName) - 1);
  longName[sizeof(longName) - 1] = '\0';
  int index;
  uint64_t offset;
  uint32_t entrySize;
  pack->FindEntry(longName, &index, &offset, &entrySize);
}

void ParseAt(const uint8_t* data, size_t size, uint64_t start, uint64_t zipSize, bool isMap) {
  auto* pack = new CZipPackFile(&FileSystem());
  pack->m_isMapPack = isMap;
  pack->SetMemoryImage(data, size);
  if (pack->ParseDirectory(zipSize, start)) Exercise(pack, data, size);
  pack->Release();
}

uint64_t Le32At(const uint8_t* data, size_t size, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint64_t>(at + i < size ? data[at + i] : 0) << (8 * i);
  return v;
}

// The size a zip claims for itself: the input's own bytes 1..4, or near the real
// size when byte 5 says so (so that both small cuts and huge claims occur).
uint64_t ClaimedSize(const uint8_t* data, size_t size, uint64_t start) {
  const uint64_t real = size - start;
  const uint64_t raw = Le32At(data, size, 1);
  return (size > 5 && (data[5] & 1)) ? raw : real - (raw % 64 < real ? raw % 64 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAt(data, size, 0, size, false);
  ParseAt(data, size, 0, ClaimedSize(data, size, 0), false);
  if (size > 0 && data[0] < size) {
    ParseAt(data, size, data[0], size - data[0], false);
    ParseAt(data, size, data[0], ClaimedSize(data, size, data[0]), false);
  }
  // A map file: the header (a short input reads as zeros) decides the lump.
  uint8_t header[MAP_HEADER_SIZE] = {};
  memcpy(header, data, size < sizeof(header) ? size : sizeof(header));
  MapPackLump_t lump;
  if (ParseMapHeader(header, size, &lump) == MapHeaderVerdict::HasPack) ParseAt(data, size, lump.offset, lump.length, true);
  return 0;
}
