// qfs kv NAME [PATHID]: parses a key-values file through the search paths and
// prints its tree, one key a line, indented by depth, with each value's type.
// Errors in the text are reported as the module reports them (on standard error);
// what was read before an error is printed.
#include <cinttypes>
#include <cstdio>

#include "host.h"
#include "rung1/keyvalues.h"

namespace {

void PrintKey(const KeyValues* key, int depth) {
  const int indent = depth * 2;
  switch (key->dataType) {
    case KeyValues::TYPE_NONE:
      printf("%*s%s {\n", indent, "", key->GetName());
      for (const KeyValues* child = key->GetFirstSubKey(); child; child = child->GetNextKey())
        PrintKey(child, depth + 1);
      printf("%*s}\n", indent, "");
      return;
    case KeyValues::TYPE_STRING:
      printf("%*s%s: string \"%s\"\n", indent, "", key->GetName(), key->GetString());
      return;
    case KeyValues::TYPE_INT:
      printf("%*s%s: int %d\n", indent, "", key->GetName(), key->GetInt());
      return;
    case KeyValues::TYPE_FLOAT:
      printf("%*s%s: float %g\n", indent, "", key->GetName(), key->GetFloat());
      return;
    case KeyValues::TYPE_UINT64:
      printf("%*s%s: uint64 0x%016" PRIx64 "\n", indent, "", key->GetName(), key->GetUint64());
      return;
    default:
      printf("%*s%s: type %d\n", indent, "", key->GetName(), key->dataType);
      return;
  }
}

}  // namespace

int RunKv(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    fprintf(stderr, "qfs kv: expected NAME [PATHID]\n");
    return 2;
  }
  const char* name = args[0].c_str();
  const char* pathId = args.size() > 1 ? args[1].c_str() : nullptr;
  KeyValues* root = KeyValues::Create(name);
  if (!root) {
    fprintf(stderr, "qfs kv: out of memory\n");
    return 1;
  }
  const bool loaded = host.Fs()->FillKeyValues(root, 0, name, pathId);
  if (loaded) {
    for (const KeyValues* key = root; key; key = key->GetNextKey()) PrintKey(key, 0);
  } else {
    fprintf(stderr, "qfs kv: %s: not found or not readable\n", name);
  }
  root->DeleteNode();
  return loaded ? 0 : 1;
}
