// Fuzzes the key-values text reader. The input is parsed as text (escapes on or
// off by its first byte), and it is also served as two in-memory files,
// fuzz/a.txt (the whole input) and fuzz/b.txt (its second half), and loaded
// through the file system, so "#include" and "#base" of either file (including
// themselves) are followed. The result tree is walked and copied; nothing may
// crash, loop or leak.
#include <cstdint>
#include <cstring>
#include <string>

#include "filesystem/memoryfilebacking.h"
#include "rung0/dbg.h"
#include "rung1/keyvalues.h"
#include "stdio/filesystem_stdio.h"

namespace {

void Silent(SpewKind, const char*, int, const char*) {}

CFileSystem_Stdio& FileSystem() {
  static CFileSystem_Stdio& fs = []() -> CFileSystem_Stdio& {
    SpewSetOutput(&Silent);
    TheFileSystem().StartUp();
    return TheFileSystem();
  }();
  return fs;
}

CMemoryFileBacking* Register(CFileSystem_Stdio& fs, const char* name, const uint8_t* data, size_t size) {
  auto* backing = new CMemoryFileBacking(&fs, name);
  void* bytes = fs.AllocAlignedReadBuffer(nullptr, static_cast<int>(size) + 1, 0);
  if (size) memcpy(bytes, data, size);
  backing->SetData(bytes, static_cast<int>(size));
  fs.EnterMemoryFile(backing, nullptr);
  return backing;
}

size_t Walk(const KeyValues* key, int depth) {
  size_t n = 0;
  for (; key; key = key->GetNextKey()) {
    ++n;
    if (strlen(key->GetName()) > 4095) __builtin_trap();  // tokens keep at most 4095 characters
    if (key->dataType == KeyValues::TYPE_STRING && strlen(key->GetString()) > 4095) __builtin_trap();
    n += Walk(key->GetFirstSubKey(), depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // includes may reread the input many times
  CFileSystem_Stdio& fs = FileSystem();

  // Terminated as ParseText asks: two NULs more, so UTF-16 text of either length
  // parity ends on a 16-bit NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.append(2, '\0');
  KeyValues* parsed = KeyValues::Create("fuzz");
  parsed->useEscapes = size > 0 && (data[0] & 1);
  parsed->evaluateConditionals = size > 0 && (data[0] & 2);
  parsed->ParseText("fuzz/text.txt", text.c_str(), nullptr, nullptr);
  KeyValues* copy = parsed->DeepCopy();
  if (Walk(copy, 0) > Walk(parsed, 0)) __builtin_trap();  // a copy never has more keys
  copy->DeleteNode();
  parsed->DeleteNode();

  CMemoryFileBacking* a = Register(fs, "fuzz/a.txt", data, size);
  CMemoryFileBacking* b = Register(fs, "fuzz/b.txt", data + size / 2, size - size / 2);
  KeyValues* loaded = KeyValues::Create("fuzz");
  loaded->useEscapes = size > 1 && (data[1] & 1);
  if (!loaded->LoadFromFileSystem(&fs, "fuzz/a.txt", "GAME")) __builtin_trap();  // served from memory
  Walk(loaded, 0);
  loaded->DeleteNode();
  char first[64];
  fs.ReadFirstKeyName(0, "fuzz/b.txt", "GAME", first, sizeof(first));
  for (CMemoryFileBacking* backing : {a, b}) {
    fs.RemoveMemoryFile(backing);
    backing->Release();
  }
  return 0;
}
