// Helpers of the key-values tests: parsing text into a tree, a compact text form
// of a tree, and capturing the runtime's warnings.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "rung0/dbg.h"
#include "rung1/keyvalues.h"

namespace kv_test {

// One line per tree: "name{child:value ...}" with values tagged by type:
// s"text", i12, f1.5, u255; a block is name{...}; following top-level keys are
// separated by " ; ".
inline void Describe(const KeyValues* key, std::string* out) {
  *out += key->GetName();
  char number[64];
  switch (key->dataType) {
    case KeyValues::TYPE_NONE:
      *out += "{";
      for (const KeyValues* child = key->GetFirstSubKey(); child; child = child->GetNextKey()) {
        if (child != key->GetFirstSubKey()) *out += " ";
        Describe(child, out);
      }
      *out += "}";
      return;
    case KeyValues::TYPE_STRING:
      *out += ":s\"" + std::string(key->GetString()) + "\"";
      return;
    case KeyValues::TYPE_INT:
      snprintf(number, sizeof(number), ":i%d", key->GetInt());
      break;
    case KeyValues::TYPE_FLOAT:
      snprintf(number, sizeof(number), ":f%g", key->GetFloat());
      break;
    case KeyValues::TYPE_UINT64:
      snprintf(number, sizeof(number), ":u%llu", static_cast<unsigned long long>(key->GetUint64()));
      break;
    default:
      snprintf(number, sizeof(number), ":type%d", key->dataType);
      break;
  }
  *out += number;
}

inline std::string DescribeChain(const KeyValues* root) {
  std::string out;
  for (const KeyValues* key = root; key; key = key->GetNextKey()) {
    if (key != root) out += " ; ";
    Describe(key, &out);
  }
  return out;
}

// Captures every warning and developer message while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Text().clear();
    }
    m_previous = SpewSetOutput(&Capture);
  }
  ~WarningCapture() { SpewSetOutput(m_previous); }
  std::string Taken() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Text();
  }

 private:
  static std::string& Text() {
    static std::string text;
    return text;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static void Capture(SpewKind kind, const char*, int, const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (kind == SpewKind::DevMsg) Text() += "[dev]";
    Text() += text;
  }
  SpewOutputFunc_t m_previous;
};

}  // namespace kv_test
