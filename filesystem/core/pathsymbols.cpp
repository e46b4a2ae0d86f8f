#include "core/pathsymbols.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/hotpath.h"

namespace {

inline unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The last texts this thread found, with their symbols: nearly every walk names
// one of a handful of path IDs. A symbol never changes once given, so what is
// remembered stays right while its table lives (tables are told apart by serial
// number, never by address). A find compares the text with each place up to the
// remembered terminator, stopping at the first difference (no strlen or memcmp
// call); all of it
// is one thread_local object (in a loaded module each access of one is a call).
// A place is 32 bytes and the set starts a cache line, so a find that stops at
// one of the first two places reads one line.
struct RecentSymbol {
  uint64_t table = 0;
  char text[21] = {};  // terminated; longer texts are not remembered
  uint8_t length = 0;  // of text
  PathSymbol_t symbol = PATH_SYMBOL_INVALID;
};
static_assert(sizeof(RecentSymbol) == 32);
constexpr unsigned kRecentSymbols = 4;
struct alignas(64) RecentSymbols {
  RecentSymbol slots[kRecentSymbols];
  unsigned next = 0;
};
thread_local RecentSymbols t_recentSymbols;

// Whether text equals the remembered one. Byte i of text is read only when the
// bytes before it matched the remembered (unterminated) ones, so never past its
// terminator; the remembered terminator must match too.
inline bool SameText(const RecentSymbol& remembered, const char* text) {
  for (size_t i = 0; i <= remembered.length; ++i)
    if (remembered.text[i] != text[i]) return false;
  return true;
}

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

PathSymbol_t CPathSymbolTable::AddNew(const char* text) {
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

QFS_HOT PathSymbol_t CPathSymbolTable::Find(const char* text) {
  if (!text) return PATH_SYMBOL_INVALID;
  RecentSymbols& recent = t_recentSymbols;
  for (const RecentSymbol& r : recent.slots) {
    if (r.table == m_serial && SameText(r, text)) return r.symbol;
  }
  return FindInTable(text);
}

PathSymbol_t CPathSymbolTable::FindInTable(const char* text) {
  RecentSymbols& recent = t_recentSymbols;
  m_lock.lock_shared();
  auto it = m_index.find(std::string_view(text));
  PathSymbol_t result = it != m_index.end() ? it->second : PATH_SYMBOL_INVALID;
  m_lock.unlock_shared();
  const size_t length = strnlen(text, sizeof(RecentSymbol::text));
  if (length < sizeof(RecentSymbol::text) && result != PATH_SYMBOL_INVALID) {  // an absent text may be added later
    RecentSymbol& r = recent.slots[recent.next++ % kRecentSymbols];
    r.table = m_serial;
    r.symbol = result;
    r.length = static_cast<uint8_t>(length);
    memcpy(r.text, text, length + 1);
  }
  return result;
}

const char* CPathSymbolTable::String(PathSymbol_t symbol) {
  m_lock.lock_shared();
  const char* s = symbol < m_strings.size() ? m_strings[symbol] : "";
  m_lock.unlock_shared();
  return s;
}
