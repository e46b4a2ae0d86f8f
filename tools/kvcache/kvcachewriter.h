// Writing pre-parsed key-values cache files ("QKVF", version 1).
//
// Each added file is a key-values tree (a root and the keys following it); its
// keys become consecutive entries, parents before children, and every value is
// stored as text. Strings are shared between files. The format's 16-bit indices
// limit one cache to 32,767 strings and 32,767 entries: AddFile refuses a tree
// that would pass either.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class KeyValues;

class CKeyValuesCacheWriter {
 public:
  // fileName as hosts name it ("materials/brick.qmt"). False when the cache is full.
  bool AddFile(const std::string& fileName, const KeyValues* root);
  std::vector<uint8_t> Build() const;
  int EntryCount() const { return static_cast<int>(m_entries.size()); }

 private:
  struct Entry {
    int16_t name;
    int16_t value;
    int16_t parent;
    uint8_t block;
  };
  struct File {
    int16_t name;
    int16_t first;
    int16_t count;
  };
  int String(const std::string& text);
  void AddKey(const KeyValues* key, int parent, std::vector<Entry>* entries);

  std::vector<std::string> m_strings;
  std::unordered_map<std::string, int> m_stringIndex;
  std::vector<Entry> m_entries;
  std::vector<File> m_files;
};
