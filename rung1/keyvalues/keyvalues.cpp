// KeyValues nodes: creation, copies, values, freeing, and loading text into them.
#include "rung1/keyvalues.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filesystem/ifilesystem.h"
#include "keyvaluesload.h"
#include "qstdlib/ikeyvaluessystem.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

// The build stops if a field moves or the node's size changes; the offsets assume 8-byte pointers.
static_assert(offsetof(KeyValues, keyNameSymbol) == 0);
static_assert(offsetof(KeyValues, stringValue) == 8);
static_assert(offsetof(KeyValues, wideValue) == 16);
static_assert(offsetof(KeyValues, numberValue) == 24);
static_assert(offsetof(KeyValues, dataType) == 32);
static_assert(offsetof(KeyValues, useEscapes) == 33);
static_assert(offsetof(KeyValues, evaluateConditionals) == 34);
static_assert(offsetof(KeyValues, next) == 40);
static_assert(offsetof(KeyValues, firstChild) == 48);
static_assert(offsetof(KeyValues, linkedTree) == 56);
static_assert(sizeof(KeyValues) == 64);

namespace {

// Clears the pointers after freeing, so a second call only frees null. stringValue also carries
// the eight bytes of a TYPE_UINT64 value, so they are released here too.
void FreeValues(KeyValues* node) {
  g_pMemAlloc->Free(node->stringValue);
  g_pMemAlloc->Free(node->wideValue);
  node->stringValue = nullptr;
  node->wideValue = nullptr;
  node->numberValue.pointerValue = nullptr;
}

// Frees a chain of keys with all their sub-keys, without recursion: a key's
// sub-keys are moved in front of it before it is freed, so a tree of any depth
// or length costs no stack.
void FreeChain(KeyValues* first) {
  IKeyValuesSystem* system = KeyValuesSystem();
  while (first) {
    if (KeyValues* children = first->firstChild) {
      // Cleared so that this key counts as childless when the walk comes back to it; otherwise its
      // sub-keys would be spliced in again.
      first->firstChild = nullptr;
      KeyValues* tail = children;
      while (tail->next) tail = tail->next;
      // A key A with sub-keys a1 and a2, followed by B, becomes the chain a1, a2, A, B.
      tail->next = first;
      first = children;
      continue;
    }
    KeyValues* next = first->next;
    FreeValues(first);
    system->FreeNodeMemory(first);
    first = next;
  }
}

// Takes a count of elements, not bytes. Null comes back both for a null source and for a failed
// allocation.
template <class T>
T* DuplicateBytes(const T* source, size_t count) {
  if (!source) return nullptr;
  auto* copy = static_cast<T*>(g_pMemAlloc->Alloc(count * sizeof(T)));
  if (copy) memcpy(copy, source, count * sizeof(T));
  return copy;
}

// Counts 16-bit units without the terminator, so a surrogate pair counts as two.
size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

KeyValues* KeyValues::Create(const char* name) {
  return CreateWithSymbol(KeyValuesSystem()->SymbolForKeyName(name, true));
}

KeyValues* KeyValues::CreateWithSymbol(int32_t symbol) { return CreateWithSymbol(symbol, KeyValuesSystem()); }

// No constructor runs on memory from the node allocator, so each field is assigned here. A new
// field needs its own line.
KeyValues* KeyValues::CreateWithSymbol(int32_t symbol, IKeyValuesSystem* system) {
  auto* node = static_cast<KeyValues*>(system->AllocateNodeMemory(static_cast<int>(sizeof(KeyValues))));
  if (!node) return nullptr;
  node->keyNameSymbol = symbol;
  node->stringValue = nullptr;
  node->wideValue = nullptr;
  node->numberValue.pointerValue = nullptr;
  node->dataType = TYPE_NONE;
  node->useEscapes = false;
  node->evaluateConditionals = true;
  node->next = nullptr;
  node->firstChild = nullptr;
  node->linkedTree = nullptr;
  return node;
}

// Frees the keys that follow this one as well as its sub-keys, so a node whose followers must
// survive has to be cut from them first. The node itself stays usable, with its name and no value.
void KeyValues::FreeContents() {
  FreeChain(firstChild);
  firstChild = nullptr;
  FreeChain(next);
  next = nullptr;
  FreeValues(this);
  dataType = TYPE_NONE;
}

// The key before this one, or the parent, still points here afterwards, so the caller unlinks the
// node first.
void KeyValues::DeleteNode() {
  FreeContents();
  KeyValuesSystem()->FreeNodeMemory(this);
}

// Copies the value and, by recursion, the sub-keys, but neither the following keys nor linkedTree.
// If a sub-key cannot be copied the loop stops and the shorter copy is returned, so a non-null
// result may be incomplete.
KeyValues* KeyValues::DeepCopy() const {
  KeyValues* copy = Create(GetName());
  if (!copy) return nullptr;
  copy->useEscapes = useEscapes;
  copy->evaluateConditionals = evaluateConditionals;
  copy->dataType = dataType;
  switch (dataType) {
    case TYPE_STRING:
      copy->stringValue = stringValue ? Q_DuplicateString(stringValue) : nullptr;
      break;
    case TYPE_WSTRING:
      copy->wideValue = wideValue ? DuplicateBytes(wideValue, WideLength(wideValue) + 1) : nullptr;
      break;
    case TYPE_UINT64:
      // These are raw bytes that may include zeros, so the copy goes by size; a string copy would
      // stop at the first zero.
      copy->stringValue = DuplicateBytes(stringValue, sizeof(uint64_t));
      break;
    default:
      copy->numberValue = numberValue;
      break;
  }
  KeyValues* last = nullptr;
  for (const KeyValues* child = firstChild; child; child = child->next) {
    KeyValues* childCopy = child->DeepCopy();
    if (!childCopy) break;
    (last ? last->next : copy->firstChild) = childCopy;
    last = childCopy;
  }
  return copy;
}

const char* KeyValues::GetName() const { return KeyValuesSystem()->KeyNameForSymbol(keyNameSymbol); }

void KeyValues::SetName(const char* name) { keyNameSymbol = KeyValuesSystem()->SymbolForKeyName(name, true); }

// Names are compared as symbols. The lookup passes false where Create passes true, and a name
// without a symbol ends the search at once. Only direct sub-keys are seen, and the first of
// several duplicates is returned.
KeyValues* KeyValues::FindKey(const char* name) const {
  const int32_t symbol = KeyValuesSystem()->SymbolForKeyName(name, false);
  if (symbol == INVALID_KEY_SYMBOL) return nullptr;
  for (KeyValues* key = firstChild; key; key = key->next)
    if (key->keyNameSymbol == symbol) return key;
  return nullptr;
}

// Appends at the end by walking the list. Keys already linked after the added one come along with
// it.
void KeyValues::AddSubKey(KeyValues* key) {
  if (!key) return;
  KeyValues** end = &firstChild;
  while (*end) end = &(*end)->next;
  *end = key;
}

// The old value is freed before the text is copied, so text must not point into this node's own
// value. Null is stored as an empty string.
void KeyValues::SetStringValue(const char* text) {
  FreeValues(this);
  stringValue = Q_DuplicateString(text ? text : "");
  dataType = TYPE_STRING;
}

const char* KeyValues::GetString() const {
  return dataType == TYPE_STRING && stringValue ? stringValue : "";
}

// Strings go through atoi, so "12abc" gives 12 and "abc" gives 0. A float value gives 0 rather
// than being cut to an integer.
int KeyValues::GetInt() const {
  if (dataType == TYPE_INT) return numberValue.intValue;
  if (dataType == TYPE_STRING && stringValue) return atoi(stringValue);
  return 0;
}

float KeyValues::GetFloat() const {
  if (dataType == TYPE_FLOAT) return numberValue.floatValue;
  if (dataType == TYPE_INT) return static_cast<float>(numberValue.intValue);
  if (dataType == TYPE_STRING && stringValue) return static_cast<float>(atof(stringValue));
  return 0.0f;
}

uint64_t KeyValues::GetUint64() const {
  // The number sits behind a char pointer, so it is copied out bytewise instead of being read
  // through a cast.
  if (dataType == TYPE_UINT64 && stringValue) {
    uint64_t value;
    memcpy(&value, stringValue, sizeof(value));
    return value;
  }
  // Widened with its sign: an int of -1 becomes 0xFFFFFFFFFFFFFFFF.
  if (dataType == TYPE_INT) return static_cast<uint64_t>(static_cast<int64_t>(numberValue.intValue));
  return 0;
}

bool KeyValues::ConditionHolds(const char* token) {
  // The content names platforms; this one answers as the desktop family the
  // content was written for: "$WIN32"/"$WINDOWS" hold, the others do not.
  if (!token) return false;
  // The opening bracket is optional, and only a '!' directly after it negates. The names are
  // searched for as substrings and the first test that matches decides, so "[!$X360]" holds, while
  // "[$WIN32||$X360]" does not, because $X360 is looked for first.
  const char* p = token[0] == '[' ? token + 1 : token;
  const bool negated = *p == '!';
  if (Q_FindNoCase(token, "$X360")) return negated;
  if (Q_FindNoCase(token, "$WIN32") || Q_FindNoCase(token, "$WINDOWS")) return !negated;
  if (Q_FindNoCase(token, "$OSX") || Q_FindNoCase(token, "$LINUX")) return negated;
  // A name none of the tests knows gives false, even when negated.
  return negated && Q_FindNoCase(token, "$POSIX");
}

bool KeyValues::LoadFromFileSystem(IFileSystem* fileSystem, const char* resourceName, const char* pathId) {
  return KeyValues_LoadFromFileSystem(this, fileSystem, resourceName, pathId, nullptr);
}

// Returns true for null text and after parse errors too; those are only reported by the reader.
bool KeyValues::ParseText(const char* resourceName, const char* text, IFileSystem* fileSystem, const char* pathId) {
  if (!text) return true;
  size_t length = strlen(text);
  // strlen stops inside UTF-16 text: the bytes FF FE 41 00 42 00 measure 3, so the length is
  // counted again in 16-bit steps.
  if (length > 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
    // UTF-16 runs to its first 16-bit NUL, past the 8-bit length.
    length = 2;
    while (text[length] || text[length + 1]) length += 2;
  }
  KeyValues_ParseBuffer(this, resourceName, text, length, fileSystem, pathId, nullptr);
  return true;
}

void KeyValues_ParseBuffer(KeyValues* node, const char* resourceName, const char* text, size_t length,
                           IFileSystem* fileSystem, const char* pathId, const KeyValuesIncludeChain* chain) {
  if (!text) return;
  // The reader holds a 4 KiB token buffer: on the heap, so that nested includes
  // cost little stack.
  auto reader = std::make_unique<CKeyValuesReader>(node, fileSystem, pathId, chain);
  if (length > 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
    // An odd last byte is dropped by the division. The vector below has one unit more than the
    // text, which leaves a zero terminator after the copy.
    const size_t units = (length - 2) / 2;
    std::vector<char16_t> wide(units + 1, 0);
    memcpy(wide.data(), text + 2, units * sizeof(char16_t));
    // A unit becomes at most 3 bytes of UTF-8 (a surrogate pair 4 for 2 units).
    std::vector<char> utf8(units * 3 + 1, '\0');
    Q_WideToUtf8(wide.data(), utf8.data(), static_cast<int>(utf8.size()));
    reader->LoadFromBuffer(resourceName, utf8.data(), strlen(utf8.data()));
    return;
  }
  reader->LoadFromBuffer(resourceName, text, length);
}

bool KeyValues_LoadFromFileSystem(KeyValues* node, IFileSystem* fileSystem, const char* resourceName,
                                  const char* pathId, const KeyValuesIncludeChain* chain) {
  if (!fileSystem) return false;
  FsFileHandle_t file = fileSystem->Open(resourceName, "rb", pathId);
  if (!file) return false;
  const unsigned size = fileSystem->Size(file);
  unsigned alignment = 1;
  const bool aligned = fileSystem->GetIoAlignment(file, nullptr, &alignment, nullptr) && alignment > 1;
  // Keeps size + 1 + alignment within the int range, so the rounding below cannot overflow.
  if (size > static_cast<unsigned>(INT_MAX) - 2 - alignment) {
    fileSystem->Close(file);
    return false;
  }
  // Room for the data and two NULs (a UTF-16 terminator), in whole alignment units
  // when the file wants aligned reads.
  const int bufferSize = aligned ? static_cast<int>((size + 1 + alignment) / alignment * alignment)
                                 : static_cast<int>(size + 2);
  // With 512-byte alignment a file of 1000 bytes gets (1000 + 1 + 512) / 512 * 512 = 1024 bytes,
  // and one of 1023 gets 1536, since 1024 would hold just one of the two NULs.
  auto* buffer = static_cast<char*>(fileSystem->AllocAlignedReadBuffer(file, bufferSize, 0));
  if (!buffer) {
    fileSystem->Close(file);
    return false;
  }
  // An empty file reads nothing (a memory file answers a read at its end with -1).
  const int got = size == 0 ? 0 : fileSystem->ReadBounded(buffer, bufferSize, static_cast<int>(size), file);
  // Closed before parsing, so a chain of nested includes does not hold a file handle open at each
  // level.
  fileSystem->Close(file);
  // A short read counts as failure and nothing is parsed, which leaves the node as it was.
  const bool read = got == static_cast<int>(size);
  if (read) {
    buffer[size] = '\0';
    buffer[size + 1] = '\0';
    KeyValues_ParseBuffer(node, resourceName, buffer, size, fileSystem, pathId, chain);
  }
  fileSystem->FreeAlignedReadBuffer(buffer);
  return read;
}
