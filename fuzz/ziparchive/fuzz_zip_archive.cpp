// Fuzzes the zip archive object: the input is parsed from memory (the first byte
// chooses byte swapping and a forced alignment), every entry found is read in
// binary and text mode, and the archive is saved again; the saved archive must
// parse back to the same entries and have the predicted size.
#include <cstdint>
#include <cstring>
#include <string>

#include "rung1/growablebuffer.h"
#include "ziparchive/izip.h"

namespace {

std::string Walk(IZip* zip) {
  std::string names;
  char name[300];
  int size = 0;
  for (int id = zip->NextEntryName(-1, name, sizeof(name), &size); id != -1;
       id = zip->NextEntryName(id, name, sizeof(name), &size)) {
    CGrowableBuffer binary, text;
    const bool readBinary = zip->ReadEntryFromMemory(name, false, &binary);
    const bool readText = zip->ReadEntryFromMemory(name, true, &text);
    if (readBinary != readText) __builtin_trap();
    if (readBinary && (binary.TellPut() != size || text.TellPut() > size || text.Base()[text.TellPut()] != 0))
      __builtin_trap();
    if (size > 0) names += name + std::string("|");
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 22)) return 0;
  const uint8_t mode = size ? data[0] : 0;
  IZip* zip = IZip::CreateZip(nullptr, (mode & 1) != 0);
  zip->EnableByteSwap((mode & 2) != 0);
  if (mode & 4) zip->SetAlignment(true, (mode & 8) == 0, 1 << (mode >> 4));
  zip->LoadFromBuffer(data, static_cast<int>(size));
  const std::string names = Walk(zip);

  CGrowableBuffer saved;
  zip->WriteToBuffer(&saved);
  if (static_cast<unsigned>(saved.TellPut()) != zip->PredictSavedSize()) __builtin_trap();
  IZip* again = IZip::CreateZip(nullptr, (mode & 1) != 0);
  again->EnableByteSwap((mode & 2) != 0);
  again->LoadFromBuffer(saved.Base(), saved.TellPut());
  // Names with a NUL or past the name buffer are cut in the walk; compare only clean archives.
  if (names.find('\0') == std::string::npos && names.size() < 100000 && Walk(again) != names) __builtin_trap();
  IZip::ReleaseZip(again);
  IZip::ReleaseZip(zip);
  return 0;
}
