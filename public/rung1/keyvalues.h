// KeyValues: one node of a key-values tree, shared with hosts.
//
// Key-values text names keys that hold a value or a block of further keys:
//
//   "material" { "$basetexture" "brick" "$scale" "1.5" [$WIN32] }
//
// A node is allocated and freed through the host's key-values system (qstdlib),
// and the host reads and frees trees the file system hands out, so the field
// order and widths below are a binary contract. On this 64-bit platform pointers
// take 8 bytes and the number field is widened to 8 so that it can hold a pointer
// (type TYPE_PTR); the non-pointer fields keep their order and widths. Offsets:
// 0 keyNameSymbol, 8 stringValue, 16 wideValue, 24 numberValue, 32 dataType,
// 33 useEscapes, 34 evaluateConditionals, 40 next, 48 firstChild, 56 linkedTree;
// 64 bytes in all.
//
// Values are owned by their node (memory from g_pMemAlloc). A node never lives on
// the stack: make it with Create and end it with DeleteNode.
#pragma once

#include <cstddef>
#include <cstdint>

class IFileSystem;
class IKeyValuesSystem;

class KeyValues {
 public:
  enum DataType : uint8_t {
    TYPE_NONE = 0,  // a block (sub-keys only)
    TYPE_STRING = 1,
    TYPE_INT = 2,
    TYPE_FLOAT = 3,
    TYPE_PTR = 4,
    TYPE_WSTRING = 5,
    TYPE_COLOR = 6,
    TYPE_UINT64 = 7,  // stringValue points to an owned 8-byte value
  };

  // A new node named `name` (its symbol created when new): no values, data type 0,
  // escapes off, conditionals evaluated. Null when the key-values system has no
  // memory.
  static KeyValues* Create(const char* name);
  // As Create, for a name the key-values system has already interned.
  static KeyValues* CreateWithSymbol(int32_t keyNameSymbol);
  // As CreateWithSymbol, with the key-values system already at hand (for loops
  // that make many nodes).
  static KeyValues* CreateWithSymbol(int32_t keyNameSymbol, IKeyValuesSystem* system);
  // FreeContents, then returns the node to the key-values system.
  void DeleteNode();
  // Frees every sub-key, the whole chain of following keys and the node's own
  // values; the node is left an empty block with no following key.
  void FreeContents();
  // A new node with this node's name, flags, type and values, and copies of its
  // sub-keys in order; the following keys are not copied. Null when out of memory.
  KeyValues* DeepCopy() const;

  // Reads the file (mode "rb", through the search paths of pathId) and parses it
  // into this node; "#include" and "#base" files are read from the directory of
  // resourceName. False when the file does not open or cannot be read.
  bool LoadFromFileSystem(IFileSystem* fileSystem, const char* resourceName, const char* pathId);
  // Parses NUL-terminated text into this node. Text starting with the UTF-16LE
  // byte-order mark 0xFF 0xFE is UTF-16 up to its first 16-bit NUL: end such text
  // with three NUL bytes, so that it ends whatever its length. Errors are reported
  // through the host's warning output; what was read before an error stays.
  // Without a file system, "#include" and "#base" load nothing. Returns true.
  bool ParseText(const char* resourceName, const char* text, IFileSystem* fileSystem, const char* pathId);

  // Whether a conditional token such as "[$WIN32]" or "[!$X360]" holds on this
  // platform family (the content's platform names: the desktop one holds).
  static bool ConditionHolds(const char* token);

  const char* GetName() const;  // "" when the node has no name
  void SetName(const char* name);
  KeyValues* GetFirstSubKey() const { return firstChild; }
  KeyValues* GetNextKey() const { return next; }
  // The first direct sub-key whose name matches (compared as the key-values system
  // interns names), or null.
  KeyValues* FindKey(const char* name) const;
  // Appends key (and the keys following it) at the end of the sub-keys.
  void AddSubKey(KeyValues* key);
  // Replaces the value by a copy of text (data type TYPE_STRING).
  void SetStringValue(const char* text);

  // The string value; "" for blocks and values of other types.
  const char* GetString() const;
  int GetInt() const;          // int values; strings through atoi; else 0
  float GetFloat() const;      // float values; ints widened; strings through atof; else 0
  uint64_t GetUint64() const;  // TYPE_UINT64 values; ints widened; else 0

  // --- Layout (binary contract) ---
  int32_t keyNameSymbol;  // symbol from the key-values system; -1 for none
  char* stringValue;      // string value (owned); for TYPE_UINT64 an owned 8-byte value
  char16_t* wideValue;    // wide string value (owned)
  union {
    int32_t intValue;
    float floatValue;
    void* pointerValue;
    uint8_t colorValue[4];
  } numberValue;
  uint8_t dataType;           // DataType
  bool useEscapes;            // quoted tokens are read with escape sequences
  bool evaluateConditionals;  // otherwise every conditional key is kept
  KeyValues* next;            // next key at the same level
  KeyValues* firstChild;      // first sub-key
  KeyValues* linkedTree;      // not used by the reader (null)
};
