/*
 * Flattens key-values trees into tables linked by index, then serialises them as one little-endian
 * byte buffer. AddFile sends each top-level key through AddKey, which gathers entries in a scratch
 * list while putting names and values straight into the shared string table. The scratch list
 * joins the committed entries only if both tables stay within the limit; otherwise the new strings
 * are taken out again. Build only reads this state, so more files can be added after it.
 */
#include "kvcachewriter.h"

#include <cstdio>
#include <cstring>

#include "rung1/keyvalues.h"

namespace {

constexpr int kMaxIndex = 32767;

void PutInt32(std::vector<uint8_t>* out, int32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
void PutInt16(std::vector<uint8_t>* out, int16_t v) {
  out->push_back(static_cast<uint8_t>(static_cast<uint16_t>(v)));
  out->push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
}

// A float keeps six significant digits (0.1234567 becomes "0.123457"), a uint64 is padded to 16
// hex digits, and a type not listed here becomes empty text.
std::string ValueText(const KeyValues* key) {
  char text[64];
  switch (key->dataType) {
    case KeyValues::TYPE_STRING:
      return key->GetString();
    case KeyValues::TYPE_INT:
      snprintf(text, sizeof(text), "%d", key->GetInt());
      return text;
    case KeyValues::TYPE_FLOAT:
      snprintf(text, sizeof(text), "%g", key->GetFloat());
      return text;
    case KeyValues::TYPE_UINT64:
      snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(key->GetUint64()));
      return text;
    default:
      return "";
  }
}

}  // namespace

int CKeyValuesCacheWriter::String(const std::string& text) {
  auto found = m_stringIndex.find(text);
  if (found != m_stringIndex.end()) return found->second;
  const int index = static_cast<int>(m_strings.size());
  m_strings.push_back(text);
  m_stringIndex.emplace(text, index);
  return index;
}

void CKeyValuesCacheWriter::AddKey(const KeyValues* key, int parent, std::vector<Entry>* entries) {
  const bool block = key->dataType == KeyValues::TYPE_NONE;
  // The index this key will have once committed, taken before the push. With 10 entries committed
  // and none pending, the first key gets 10 and its first child 11, with parent 10.
  const int self = static_cast<int>(m_entries.size() + entries->size());
  // Value -1 tells a block from a leaf with empty text. An index too large for 16 bits is narrowed
  // here, but AddFile then drops the whole list.
  entries->push_back({static_cast<int16_t>(String(key->GetName())),
                      static_cast<int16_t>(block ? -1 : String(ValueText(key))), static_cast<int16_t>(parent),
                      static_cast<uint8_t>(block ? 1 : 0)});
  for (const KeyValues* child = key->GetFirstSubKey(); child; child = child->GetNextKey()) AddKey(child, self, entries);
}

bool CKeyValuesCacheWriter::AddFile(const std::string& fileName, const KeyValues* root) {
  const size_t stringsBefore = m_strings.size();
  std::vector<Entry> entries;
  const int name = String(fileName);
  for (const KeyValues* key = root; key; key = key->GetNextKey()) AddKey(key, -1, &entries);
  if (m_strings.size() > kMaxIndex || m_entries.size() + entries.size() > kMaxIndex) {
    // The index is cleaned first because its keys are read from the strings about to be cut.
    for (size_t i = stringsBefore; i < m_strings.size(); ++i) m_stringIndex.erase(m_strings[i]);
    m_strings.resize(stringsBefore);
    return false;
  }
  m_files.push_back({static_cast<int16_t>(name), static_cast<int16_t>(m_entries.size()),
                     static_cast<int16_t>(entries.size())});
  m_entries.insert(m_entries.end(), entries.begin(), entries.end());
  return true;
}

std::vector<uint8_t> CKeyValuesCacheWriter::Build() const {
  std::vector<uint8_t> out = {'Q', 'K', 'V', 'F'};
  PutInt32(&out, 1);
  PutInt32(&out, static_cast<int32_t>(m_strings.size()));
  std::vector<uint8_t> pool;
  for (const std::string& s : m_strings) {
    // Offsets count from the start of the pool and include terminators: "ab" then "c" give 0 and
    // 3, in a pool of 5 bytes.
    PutInt32(&out, static_cast<int32_t>(pool.size()));
    pool.insert(pool.end(), s.begin(), s.end());
    pool.push_back(0);
  }
  PutInt32(&out, static_cast<int32_t>(pool.size()));
  out.insert(out.end(), pool.begin(), pool.end());
  PutInt32(&out, static_cast<int32_t>(m_entries.size()));
  for (const Entry& e : m_entries) {
    PutInt16(&out, e.name);
    PutInt16(&out, e.value);
    PutInt16(&out, e.parent);
    out.push_back(e.block);
  }
  PutInt32(&out, static_cast<int32_t>(m_files.size()));
  for (const File& f : m_files) {
    PutInt16(&out, f.name);
    PutInt16(&out, f.first);
    PutInt16(&out, f.count);
  }
  return out;
}
