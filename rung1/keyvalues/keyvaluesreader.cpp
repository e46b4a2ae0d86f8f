// The key-values text reader: tokens, blocks, conditionals, "#include" and "#base".
#include "keyvaluesreader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keyvaluesload.h"
#include "qstdlib/ikeyvaluessystem.h"
#include "rung0/dbg.h"
#include "rung0/memalloc.h"
#include "rung1/strtools.h"

namespace {

constexpr int32_t kNoSymbol = INVALID_KEY_SYMBOL;
constexpr int kIncludePathSize = 512;

// Escape conversions of quoted tokens. With escapes the escape character is '\\'
// and the character after it selects what is stored; without them the escape
// character is 0x7F and nothing follows it (it stores a NUL). An escape
// character followed by anything not in the table stores a NUL, and the
// character after it is read normally.
struct EscapeTable {
  // Zero means that the character has no conversion.
  char stored[256];
  constexpr EscapeTable() : stored() {
    const char pairs[][2] = {{'n', '\n'}, {'t', '\t'}, {'v', '\v'},  {'b', '\b'},  {'r', '\r'}, {'f', '\f'},
                             {'a', '\a'}, {'\\', '\\'}, {'?', '?'}, {'\'', '\''}, {'"', '"'}};
    for (const auto& pair : pairs) stored[static_cast<unsigned char>(pair[0])] = pair[1];
  }
};
constexpr EscapeTable kEscapes;
constexpr char kEscapeCharacter = '\\';
constexpr char kNoEscapeCharacter = 0x7F;

// The cast matters: isspace is undefined for negative values, which bytes above 0x7F give where
// char is signed.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
// Whether strtod or strtol could read anything from text starting with c: white
// space, a sign, a digit, a point, or the letters of "inf" and "nan". Others give
// a string value without asking either.
bool MayStartNumber(char c) {
  return IsSpace(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'i' || c == 'I' ||
         c == 'n' || c == 'N';
}
// A quoted "{" is ordinary text, so a brace can be used as a name or value.
bool IsBrace(const char* token, bool quoted, char brace) {
  return !quoted && token[0] == brace && token[1] == '\0';
}

// Names of the include chain compare without case and with either separator.
bool SameFileName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x == '/') x = '\\';
    if (y == '/') y = '\\';
    if (tolower(static_cast<unsigned char>(x)) != tolower(static_cast<unsigned char>(y))) return false;
    // Both characters are equal here, so a NUL means that both names ended together.
    if (!x) return true;
  }
}

KeyValues* LastOf(KeyValues* first) {
  while (first && first->next) first = first->next;
  return first;
}

}  // namespace

CKeyValuesReader::CKeyValuesReader(KeyValues* root, IFileSystem* fileSystem, const char* pathId,
                                   const KeyValuesIncludeChain* chain)
    : m_root(root), m_fileSystem(fileSystem), m_pathId(pathId), m_chain(chain) {
  for (int32_t& slot : m_trail) slot = kNoSymbol;
  m_token[0] = '\0';
}

// Keeps a pointer into the caller's text, which must stay alive while tokens are read. Reading
// stops at the first NUL even if length goes further.
void CKeyValuesReader::SetText(const char* text, size_t length) {
  m_at = text;
  m_end = text ? text + strnlen(text, length) : text;
}

// Returns null only at the end of the text; a quoted empty token gives "" instead. The result
// points to m_token, so the next call overwrites it and callers must store what they need first.
// Both flags are reset on each call.
const char* CKeyValuesReader::ReadToken(bool* wasQuoted, bool* wasConditional) {
  *wasQuoted = false;
  *wasConditional = false;
  for (;;) {
    while (m_at < m_end && IsSpace(*m_at)) ++m_at;
    // Comments are recognised only between tokens: "a//b" is read as one token.
    if (m_end - m_at >= 2 && m_at[0] == '/' && m_at[1] == '/') {
      const void* newline = memchr(m_at, '\n', static_cast<size_t>(m_end - m_at));
      m_at = newline ? static_cast<const char*>(newline) + 1 : m_end;
      continue;
    }
    break;
  }
  if (m_at >= m_end) return nullptr;

  int kept = 0;
  const char c = *m_at;
  if (c == '"') {
    *wasQuoted = true;
    ++m_at;
    const bool escapes = m_root->useEscapes;
    const char escape = escapes ? kEscapeCharacter : kNoEscapeCharacter;
    while (m_at < m_end && *m_at != '"') {
      char stored = *m_at++;
      if (stored == escape) {
        stored = '\0';
        if (escapes && m_at < m_end && kEscapes.stored[static_cast<unsigned char>(*m_at)]) {
          stored = kEscapes.stored[static_cast<unsigned char>(*m_at)];
          ++m_at;
        }
      }
      if (kept < kTokenSize - 1) m_token[kept++] = stored;  // the rest is dropped
    }
    // A quoted token without a closing quote runs to the end of the text and is returned without
    // an error.
    if (m_at < m_end) ++m_at;  // the closing quote
    m_token[kept] = '\0';
    return m_token;
  }
  if (c == '{' || c == '}') {
    m_token[0] = c;
    m_token[1] = '\0';
    ++m_at;
    return m_token;
  }

  // A ']' marks a conditional only after a '[' in the same token, so "[$WIN32]" is one and "a]" is
  // not. White space ends the token, so a conditional written with spaces inside is not
  // recognised.
  bool armed = false;
  bool overflowReported = false;
  while (m_at < m_end) {
    const char ch = *m_at;
    if (ch == '"' || ch == '{' || ch == '}' || IsSpace(ch)) break;
    if (ch == '[') armed = true;
    if (ch == ']' && armed) *wasConditional = true;
    // Characters past the buffer are still consumed, so the next token starts in the right place,
    // and the error is reported once per token.
    if (kept < kTokenSize - 1) {
      m_token[kept++] = ch;
    } else if (!overflowReported) {
      m_token[kept] = '\0';
      ReportError(" ReadToken overflow");
      overflowReported = true;
    }
    ++m_at;
  }
  m_token[kept] = '\0';
  return m_token;
}

// Slots outside the array are ignored, so blocks nested deeper than the trail lose only detail in
// error messages.
void CKeyValuesReader::SetTrail(int slot, int32_t symbol) {
  if (slot >= 0 && slot < kTrailSlots) m_trail[slot] = symbol;
}

void CKeyValuesReader::ReportError(const char* message) const {
  std::string text = "KeyValues Error: ";
  text += message;
  text += " in file ";
  text += m_resourceName ? m_resourceName : "";
  text += "\n";
  IKeyValuesSystem* system = KeyValuesSystem();
  const int limit = m_deepestSlot < kTrailSlots ? m_deepestSlot : kTrailSlots;
  for (int i = 0; i < limit; ++i) {
    if (m_trail[i] == kNoSymbol) continue;
    const char* name = system->KeyNameForSymbol(m_trail[i]);
    // Slots below m_depth belong to blocks still open. The others were left by blocks already
    // closed and are printed as (*name*) to tell them apart.
    if (i < m_depth) {
      text += name;
      text += ", ";
    } else {
      text += "(*";
      text += name;
      text += "*), ";
    }
  }
  text += "\n";
  Warning("%s", text.c_str());
}

// Takes the parsing flags from the root. An included file's node is made here too and becomes the
// root of its own reader, which is how the flags reach included files.
KeyValues* CKeyValuesReader::CreateChild(const char* name) const {
  KeyValues* key = KeyValues::Create(name);
  if (key) {
    key->useEscapes = m_root->useEscapes;
    key->evaluateConditionals = m_root->evaluateConditionals;
  }
  return key;
}

// Expects a key that holds no value yet, because the 64-bit case overwrites stringValue without
// freeing it. Types are tried in order: 64-bit hex, int, float, then string.
void CKeyValuesReader::SetValue(KeyValues* key, const char* value) const {
  const size_t length = strlen(value);
  // Needs exactly "0x" and 16 digits. A shorter "0xFF" goes on to the number tests, where strtol
  // stops at the 'x' and strtod reads all of it, giving the float 255.
  if (length == 18 && value[0] == '0' && value[1] == 'x') {
    uint64_t number = 0;
    for (int i = 2; i < 18; ++i) {
      char digit = value[i];
      // Letters of either case continue the digits; other bytes give what the
      // arithmetic gives (defined, never checked).
      if (digit >= 'a')
        digit = static_cast<char>(digit - ('a' - ('9' + 1)));
      else if (digit >= 'A')
        digit = static_cast<char>(digit - ('A' - ('9' + 1)));
      // For 'f' (102) the step above subtracts 39 to give 63, and 63 - 48 is 15.
      number = number * 16 + static_cast<uint64_t>(static_cast<int64_t>(digit - '0'));
    }
    auto* stored = static_cast<uint64_t*>(g_pMemAlloc->Alloc(sizeof(uint64_t)));
    if (stored) *stored = number;
    key->stringValue = reinterpret_cast<char*>(stored);
    key->dataType = KeyValues::TYPE_UINT64;
    return;
  }
  if (length > 0 && MayStartNumber(value[0])) {
    char* intEnd = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would otherwise be taken for its own.
    errno = 0;
    const long asLong = strtol(value, &intEnd, 10);
    // Values are 32-bit ints: beyond that range counts as overflow, as the
    // runtime's range error does where long is 32 bits.
    const bool overflow = errno == ERANGE || asLong > INT_MAX || asLong < INT_MIN;
    // "3000000000" is read whole but does not fit an int, so it falls through and is stored as a
    // string.
    if (*intEnd == '\0') {
      // strtod cannot read further than the whole text, so no float.
      if (!overflow) {
        key->numberValue.intValue = static_cast<int32_t>(asLong);
        key->dataType = KeyValues::TYPE_INT;
        return;
      }
    } else {
      char* floatEnd = nullptr;
      const double asDouble = strtod(value, &floatEnd);
      // "1.5" stops strtol at the point while strtod reads to the end, so it is a float; "12abc"
      // is read whole by neither and stays a string.
      if (*floatEnd == '\0' && floatEnd > intEnd) {
        key->numberValue.floatValue = static_cast<float>(asDouble);
        key->dataType = KeyValues::TYPE_FLOAT;
        return;
      }
    }
  }
  key->SetStringValue(value);
}

// The opening brace has already been read, hence the count of 1. Stops after the matching '}' or
// at the end of the text.
void CKeyValuesReader::SkipBlock() {
  int open = 1;
  bool quoted, conditional;
  while (const char* token = ReadToken(&quoted, &conditional)) {
    if (IsBrace(token, quoted, '{')) ++open;
    if (IsBrace(token, quoted, '}') && --open == 0) return;
  }
}

// Starts after the '{' of the node's block and reads keys up to its '}'. An error ends this block
// only: the caller continues from wherever reading stopped.
void CKeyValuesReader::RecursiveLoadFromBuffer(KeyValues* node) {
  if (m_nesting >= kMaxNesting) {
    ReportError("RecursiveLoadFromBuffer:  blocks nested too deeply");
    // The block is consumed so that the caller resumes after its closing brace; the limit bounds
    // the recursion.
    SkipBlock();
    return;
  }
  ++m_nesting;
  // Each block uses two trail slots, d for its own name and d + 1 for the key being read, so
  // m_depth moves by 2.
  const int d = m_depth;
  SetTrail(d, node->keyNameSymbol);
  SetTrail(d + 1, kNoSymbol);
  m_depth += 2;
  const int highest = d + 1 < kTrailSlots ? d + 1 : d;
  if (highest < kTrailSlots && highest > m_deepestSlot) m_deepestSlot = highest;

  const bool evaluate = m_root->evaluateConditionals;
  // The node may already have sub-keys, as when a root is loaded a second time; new ones go after
  // them.
  KeyValues* last = LastOf(node->firstChild);
  bool quoted, conditional;
  for (;;) {
    const char* name = ReadToken(&quoted, &conditional);
    if (!name) {
      ReportError("RecursiveLoadFromBuffer:  got EOF instead of keyname");
      break;
    }
    if (!*name) {
      ReportError("RecursiveLoadFromBuffer:  got empty keyname");
      break;
    }
    if (IsBrace(name, quoted, '}')) break;

    // The key is linked before its value is read, so the error exits below leave it in the tree
    // without a value, to be freed with the tree.
    KeyValues* key = CreateChild(name);
    if (!key) break;
    (last ? last->next : node->firstChild) = key;
    SetTrail(d + 1, key->keyNameSymbol);

    bool keep = true;
    const char* value = ReadToken(&quoted, &conditional);
    // A conditional here stands between the name and what follows it, as in a key, "[$X360]" and a
    // block. The block is still parsed when the condition fails, to move past it.
    if (conditional) {
      keep = !evaluate || KeyValues::ConditionHolds(value);
      value = ReadToken(&quoted, &conditional);
    }
    if (!value) {
      ReportError("RecursiveLoadFromBuffer:  got NULL key");
      break;
    }
    if (IsBrace(value, quoted, '}')) {
      ReportError("RecursiveLoadFromBuffer:  got } in key");
      break;
    }
    if (IsBrace(value, quoted, '{')) {
      SetTrail(d + 1, kNoSymbol);
      RecursiveLoadFromBuffer(key);
    } else {
      // Only a second conditional in a row gets here, as a first one was already replaced by the
      // token after it.
      if (conditional) {
        ReportError("RecursiveLoadFromBuffer:  got conditional between key and value");
        break;
      }
      // Stored before looking ahead, because value points to the token buffer that the next read
      // overwrites.
      SetValue(key, value);
      const char* before = m_at;
      const char* following = ReadToken(&quoted, &conditional);
      if (following && conditional)
        keep = !(evaluate && !KeyValues::ConditionHolds(following));
      else
        m_at = before;  // not ours: the next key
    }
    if (!keep) {
      (last ? last->next : node->firstChild) = nullptr;
      // The key is the last in the list, so DeleteNode, which also frees following keys, takes
      // nothing else with it.
      key->DeleteNode();
    } else {
      last = key;
    }
  }
  m_depth -= 2;
  --m_nesting;
}

// Walks from the current file up through the files that included it. A file included twice side by
// side is not in the chain and loads both times.
bool CKeyValuesReader::IsBeingLoaded(const char* path) const {
  for (const KeyValuesIncludeChain* link = m_self; link; link = link->parent)
    if (link->name && SameFileName(link->name, path)) return true;
  return false;
}

void CKeyValuesReader::ParseIncludedKeys(const char* includeName, std::vector<KeyValues*>* list) {
  if (!m_fileSystem) return;
  char path[kIncludePathSize];
  path[0] = '\0';
  const char* resource = m_resourceName ? m_resourceName : "";
  // Included names are relative to the including file's directory: "b.txt" named in
  // "scripts/a.txt" gives "scripts/b.txt".
  const char* cut = nullptr;
  for (const char* p = resource; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p + 1;
  if (cut) {
    const size_t length = static_cast<size_t>(cut - resource) < sizeof(path) - 1 ? static_cast<size_t>(cut - resource)
                                                                                  : sizeof(path) - 1;
    memcpy(path, resource, length);
    path[length] = '\0';
  }
  Q_AppendString(path, includeName, sizeof(path), -1);

  // A file that is already being loaded would include itself forever.
  if (IsBeingLoaded(path) || (m_self && m_self->depth >= kMaxIncludeDepth)) {
    std::string message = "#include or #base of ";
    message += path;
    message += IsBeingLoaded(path) ? " loops back to a file being loaded" : " nests files too deeply";
    ReportError(message.c_str());
    return;
  }

  // The path is only a first name: the first top-level key of the loaded file is read into this
  // node and renames it.
  KeyValues* node = CreateChild(path);
  if (!node) return;
  if (!KeyValues_LoadFromFileSystem(node, m_fileSystem, path, m_pathId, m_self)) {
    DevMsg("KeyValues::ParseIncludedKeys: Couldn't load included keyvalue file %s\n", path);
    node->DeleteNode();
    return;
  }
  list->push_back(node);
}

// Reads the top-level keys, the first into the root and later ones as its following siblings.
// Included files are loaded as they are met but joined to the tree only at the end, once the list
// of siblings is complete.
void CKeyValuesReader::LoadFromBuffer(const char* resourceName, const char* text, size_t length) {
  m_resourceName = resourceName;
  m_deepestSlot = 0;
  m_depth = 0;
  m_nesting = 0;
  SetText(text, length);
  // Lives on this stack frame; nested loads point to it as their parent, and m_self is cleared
  // before it goes away.
  const KeyValuesIncludeChain self = {resourceName, m_chain, m_chain ? m_chain->depth + 1 : 1};
  m_self = &self;

  std::vector<KeyValues*> includes;
  std::vector<KeyValues*> bases;
  const bool evaluate = m_root->evaluateConditionals;
  KeyValues* reusable = m_root;  // the first top-level key is loaded into the root
  KeyValues* lastKept = nullptr;
  bool quoted, conditional;
  for (;;) {
    const char* token = ReadToken(&quoted, &conditional);
    // A quoted empty token ends the load just as the end of the text does.
    if (!token || !*token) break;
    const bool include = Q_CompareNoCase(token, "#include") == 0;
    if (include || Q_CompareNoCase(token, "#base") == 0) {
      const char* fileName = ReadToken(&quoted, &conditional);
      if (fileName && *fileName) {
        const std::string name = fileName;  // the token buffer is reused by the include's load
        ParseIncludedKeys(name.c_str(), include ? &includes : &bases);
      } else {
        ReportError(include ? "#include is NULL " : "#base is NULL ");
      }
      continue;
    }

    // Holds the root at first, and later a key dropped by its conditional. If the first key is
    // dropped, the root takes the next one, so the caller's node does not stay empty while other
    // keys follow.
    KeyValues* key = reusable;
    if (key) {
      key->SetName(token);
      reusable = nullptr;
    } else {
      key = CreateChild(token);
      if (!key) break;
    }
    if (key != m_root && lastKept) lastKept->next = key;

    bool keep = true;
    const char* next = ReadToken(&quoted, &conditional);
    if (conditional) {
      keep = !evaluate || KeyValues::ConditionHolds(next);
      next = ReadToken(&quoted, &conditional);
    }
    if (next && IsBrace(next, quoted, '{'))
      RecursiveLoadFromBuffer(key);
    else
      ReportError("LoadFromBuffer: missing {");

    if (keep) {
      lastKept = key;
    } else {
      // Unlinks the dropped key, which is then emptied of sub-keys so that the next top-level key
      // can be read into it.
      if (lastKept) lastKept->next = nullptr;
      KeyValues* children = key->firstChild;
      key->firstChild = nullptr;
      if (children) children->DeleteNode();  // with the keys following it
      key->dataType = KeyValues::TYPE_NONE;
      reusable = key;
    }
  }
  // The root belongs to the caller and is not deleted, even when every key was dropped.
  if (reusable && reusable != m_root) reusable->DeleteNode();  // a dropped key nothing reused

  // The end is searched for anew each time because an included file may bring several top-level
  // keys; this keeps the files in the order they were named.
  for (KeyValues* included : includes) LastOf(m_root)->next = included;
  // Bases are merged in order and only add what is missing, so the file's own keys win over a base
  // and an earlier base wins over a later one. The merge copies, so each base can be deleted
  // afterwards.
  for (KeyValues* base : bases) {
    KeyValues_ApplyBaseKeys(m_root, base);
    base->DeleteNode();
  }
  m_self = nullptr;
  m_resourceName = nullptr;
  m_deepestSlot = 0;
}

namespace {

// Compares the exact text of the names, case included.
KeyValues* FindByName(KeyValues* first, const char* name) {
  for (KeyValues* key = first; key; key = key->next)
    if (strcmp(key->GetName(), name) == 0) return key;
  return nullptr;
}

// A target with a=1 merged with a base of a=2 and b=3 ends with a=1 and b=3. When both have a key,
// the target's value stays and only sub-keys it lacks are added.
void MergeMissing(KeyValues* target, const KeyValues* base) {
  for (const KeyValues* from = base->firstChild; from; from = from->next) {
    if (KeyValues* found = FindByName(target->firstChild, from->GetName()))
      MergeMissing(found, from);
    else if (KeyValues* copy = from->DeepCopy())
      target->AddSubKey(copy);
  }
}

}  // namespace

void KeyValues_ApplyBaseKeys(KeyValues* target, const KeyValues* base) {
  if (target && base) MergeMissing(target, base);
}
