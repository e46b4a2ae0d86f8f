#include "core/pathsymbols.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

inline unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The last texts this thread found, with their symbols: nearly every walk names
// one of a handful of path IDs. A symbol never changes once given, so what is
// remembered stays right while its table lives (tables are told apart by serial
// number, never by address).
struct RecentSymbol {
  uint64_t table = 0;
  PathSymbol_t symbol = PATH_SYMBOL_INVALID;
  uint8_t length = 0;
  char text[21];
};
constexpr unsigned kRecentSymbols = 4;
thread_local RecentSymbol t_recentSymbols[kRecentSymbols];
thread_local unsigned t_nextRecentSymbol = 0;
// Seeded from the clock, so that tables of a module loaded again never reuse the
// serial numbers of an earlier load that a thread may still remember.
// (On first use: a table may be made during another file's static initialisation.)
uint64_t NextTableSerial() {
  static std::atomic<uint64_t> next{
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 12 | 1};
  return next.fetch_add(1);
}

}  // namespace

PathSymbol_t g_PathIdBsp = PATH_SYMBOL_INVALID;
PathSymbol_t g_PathIdGame = PATH_SYMBOL_INVALID;

size_t CPathSymbolTable::NoCaseHash::operator()(std::string_view s) const {
  size_t h = 14695981039346656037ull;  // FNV-1a over folded bytes
  for (unsigned char c : s) h = (h ^ FoldAscii(c)) * 1099511628211ull;
  return h;
}

bool CPathSymbolTable::NoCaseEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

CPathSymbolTable::CPathSymbolTable() : m_serial(NextTableSerial()) {
  m_strings.reserve(32);
  m_index.reserve(32);
}

CPathSymbolTable::~CPathSymbolTable() {
  for (char* s : m_strings) delete[] s;
}

PathSymbol_t CPathSymbolTable::AddString(const char* text) {
  if (!text) return PATH_SYMBOL_INVALID;
  // Nearly every call names a text already interned: try under the read lock first.
  const PathSymbol_t existing = Find(text);
  if (existing != PATH_SYMBOL_INVALID) return existing;
  m_lock.lock();
  PathSymbol_t result;
  auto it = m_index.find(std::string_view(text));
  if (it != m_index.end()) {
    result = it->second;
  } else if (m_strings.size() >= PATH_SYMBOL_INVALID) {
    result = PATH_SYMBOL_INVALID;
  } else {
    size_t len = strlen(text);
    char* copy = new char[len + 1];
    memcpy(copy, text, len + 1);
    result = static_cast<PathSymbol_t>(m_strings.size());
    m_strings.push_back(copy);
    m_index.emplace(std::string_view(copy, len), result);
  }
  m_lock.unlock();
  return result;
}

PathSymbol_t CPathSymbolTable::Find(const char* text) {
  if (!text) return PATH_SYMBOL_INVALID;
  const size_t length = strnlen(text, sizeof(RecentSymbol::text));
  const bool rememberable = length < sizeof(RecentSymbol::text);
  if (rememberable) {
    for (const RecentSymbol& r : t_recentSymbols) {
      if (r.table == m_serial && r.length == length && memcmp(r.text, text, length) == 0) return r.symbol;
    }
  }
  m_lock.lock_shared();
  auto it = m_index.find(std::string_view(text));
  PathSymbol_t result = it != m_index.end() ? it->second : PATH_SYMBOL_INVALID;
  m_lock.unlock_shared();
  if (rememberable && result != PATH_SYMBOL_INVALID) {  // an absent text may be added later
    RecentSymbol& r = t_recentSymbols[t_nextRecentSymbol++ % kRecentSymbols];
    r.table = m_serial;
    r.symbol = result;
    r.length = static_cast<uint8_t>(length);
    memcpy(r.text, text, length);
  }
  return result;
}

const char* CPathSymbolTable::String(PathSymbol_t symbol) {
  m_lock.lock_shared();
  const char* s = symbol < m_strings.size() ? m_strings[symbol] : "";
  m_lock.unlock_shared();
  return s;
}
