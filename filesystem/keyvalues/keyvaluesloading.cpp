// Key-values loading through the file system: the pre-parsed caches by type, and
// the operations that fill trees from a cache or from the text files.
#include <cstring>

#include "core/basefilesystem.h"
#include "keyvalues/preparsedcache.h"
#include "qstdlib/ikeyvaluessystem.h"
#include "rung0/commandline.h"
#include "rung0/memalloc.h"
#include "rung1/keyvalues.h"
#include "rung1/strtools.h"

namespace {

constexpr int kCacheNameSize = 512;
constexpr int kFirstLineSize = 128;

}  // namespace

FsFileNameHandle_t CBaseFileSystem::SetPreparsedCacheFile(int type, const char* fileName) {
  if (type < 0 || type >= kKeyValuesCacheTypes) return 0;
  const FsFileNameHandle_t handle = m_fileNames.AddFileName(fileName);
  m_keyValuesCaches[type].file = handle;
  return handle;
}

void CBaseFileSystem::LoadKeyValuesCaches() {
  if (CommandLine_Rung0()->FindParm("-fs_nopreloaddata")) return;
  for (KeyValuesCacheSlot& slot : m_keyValuesCaches) {
    char name[MAX_PATH];
    if (!slot.file || !m_fileNames.String(slot.file, name, sizeof(name))) continue;
    delete slot.cache;  // a second preload starts from the file again
    slot.cache = new CPreparsedKeyValuesCache;
    void* bytes = nullptr;
    const int size = ReadWholeFile(name, nullptr, &bytes, false, false, 0, 0, nullptr);
    if (size > 0) slot.cache->Load(bytes, static_cast<size_t>(size), m_fileNames, name);
    g_pMemAlloc->Free(bytes);
  }
}

void CBaseFileSystem::FreeKeyValuesCaches() {
  for (KeyValuesCacheSlot& slot : m_keyValuesCaches) {
    delete slot.cache;
    slot.cache = nullptr;
  }
}

const CPreparsedKeyValuesCache* CBaseFileSystem::CacheHolding(int type, const char* fileName,
                                                              FsFileNameHandle_t* handle) {
  if (type < 0 || type >= kKeyValuesCacheTypes || !fileName) return nullptr;
  const CPreparsedKeyValuesCache* cache = m_keyValuesCaches[type].cache;
  if (!cache || cache->IsEmpty()) return nullptr;
  char name[kCacheNameSize];
  Q_CopyString(name, fileName, sizeof(name));
  Q_NormalizeSeparators(name, '\\');
  // A name the table does not know is in no cache: looking it up without adding
  // keeps arbitrary names out of the table's 16-bit index space.
  *handle = m_fileNames.FindFileName(name);
  return *handle && cache->HasFile(*handle) ? cache : nullptr;
}

bool CBaseFileSystem::FillKeyValues(KeyValues* node, int type, const char* fileName, const char* pathId) {
  if (!node || !fileName) return false;
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&fileName, &pathId, idScratch);
  FsFileNameHandle_t handle = 0;
  if (const CPreparsedKeyValuesCache* cache = CacheHolding(type, fileName, &handle)) return cache->Fill(node, handle);
  return node->LoadFromFileSystem(this, fileName, pathId);
}

KeyValues* CBaseFileSystem::LoadKeyValuesTree(int type, const char* fileName, const char* pathId) {
  FsFileNameHandle_t handle = 0;
  if (const CPreparsedKeyValuesCache* cache = CacheHolding(type, fileName, &handle)) {
    static const int32_t s_emptyName = KeyValuesSystem()->SymbolForKeyName("", true);  // symbols never change
    KeyValues* node = KeyValues::CreateWithSymbol(s_emptyName);
    if (node) cache->Fill(node, handle);
    return node;
  }
  KeyValues* node = KeyValues::Create(fileName);
  if (node) node->LoadFromFileSystem(this, fileName, pathId);  // the node is returned either way
  return node;
}

bool CBaseFileSystem::ReadFirstKeyName(int type, const char* fileName, const char* pathId, char* dest,
                                       int destSize) {
  if (!dest || destSize <= 0) return false;
  dest[0] = '\0';
  if (!fileName) return false;
  char idScratch[MAX_PATH];
  SplitPathIdPrefix(&fileName, &pathId, idScratch);
  FsFileNameHandle_t handle = 0;
  if (const CPreparsedKeyValuesCache* cache = CacheHolding(type, fileName, &handle)) {
    const char* first = cache->FirstKeyName(handle);
    if (!first) return false;
    Q_CopyString(dest, first, destSize);
    return true;
  }
  if (!FileExists(fileName, pathId)) return false;
  FsFileHandle_t file = Open(fileName, "r", pathId);
  if (!file) return false;
  char line[kFirstLineSize];
  line[0] = '\0';
  ReadLine(line, sizeof(line), file);
  Close(file);
  Q_CopyString(dest, line[0] == '"' ? line + 1 : line, destSize);
  // Line ends (a CR that a text read keeps counts as one), then closing quotes.
  size_t length = strlen(dest);
  while (length > 0 && (dest[length - 1] == '\n' || dest[length - 1] == '\r')) dest[--length] = '\0';
  while (length > 0 && dest[length - 1] == '"') dest[--length] = '\0';
  return true;
}
