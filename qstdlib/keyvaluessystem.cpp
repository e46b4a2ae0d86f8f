// The key-values system: node memory from the process allocator and a
// case-insensitive table of key names.
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qstdlib/ikeyvaluessystem.h"
#include "rung0/memalloc.h"
#include "rung0/threadtools.h"

namespace {

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct NoCaseHash {
  size_t operator()(std::string_view s) const {
    size_t h = 14695981039346656037ull;  // FNV-1a over the folded bytes
    for (char c : s) h = (h ^ static_cast<unsigned char>(FoldCase(c))) * 1099511628211ull;
    return h;
  }
};

struct NoCaseEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
  }
};

class CKeyValuesSystem final : public IKeyValuesSystem {
 public:
  void RegisterSizeofKeyValues(int size) override { m_nodeSize = size; }

  void* AllocateNodeMemory(int size) override {
    if (size < 0) return nullptr;
    void* node = g_pMemAlloc->Alloc(static_cast<size_t>(size));
    if (node && size) memset(node, 0, static_cast<size_t>(size));
    return node;
  }

  void FreeNodeMemory(void* node) override { g_pMemAlloc->Free(node); }

  HKeySymbol SymbolForKeyName(const char* name, bool create) override {
    if (!name) return INVALID_KEY_SYMBOL;
    std::string_view key(name);
    m_lock.LockForRead();
    HKeySymbol found = FindLocked(key);
    m_lock.UnlockRead();
    if (found != INVALID_KEY_SYMBOL || !create) return found;

    m_lock.LockForWrite();
    found = FindLocked(key);  // another thread may have added it meanwhile
    if (found == INVALID_KEY_SYMBOL) {
      auto text = std::make_unique<char[]>(key.size() + 1);
      memcpy(text.get(), name, key.size() + 1);
      found = static_cast<HKeySymbol>(m_names.size());
      m_index.emplace(std::string_view(text.get(), key.size()), found);
      m_names.push_back(std::move(text));
    }
    m_lock.UnlockWrite();
    return found;
  }

  const char* KeyNameForSymbol(HKeySymbol symbol) override {
    const char* text = "";
    m_lock.LockForRead();
    if (symbol >= 0 && static_cast<size_t>(symbol) < m_names.size()) text = m_names[symbol].get();
    m_lock.UnlockRead();
    return text;
  }

 private:
  HKeySymbol FindLocked(std::string_view key) const {
    auto it = m_index.find(key);
    return it == m_index.end() ? INVALID_KEY_SYMBOL : it->second;
  }

  std::atomic<int> m_nodeSize{0};
  CThreadRWLock m_lock;  // guards m_index and m_names (not the texts, which never change)
  std::unordered_map<std::string_view, HKeySymbol, NoCaseHash, NoCaseEqual> m_index;  // views of m_names
  std::vector<std::unique_ptr<char[]>> m_names;  // by symbol
};

}  // namespace

IKeyValuesSystem* KeyValuesSystem() {
  // Never destroyed: nodes and names may be used during other modules' exit.
  static CKeyValuesSystem* s_system = new CKeyValuesSystem;
  return s_system;
}
