// The process command line: parsed once from /proc/self/cmdline unless a host
// replaces it. Not locked: hosts set it up before starting other threads.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rung0/commandline.h"

namespace {

// Keeps the arguments twice: as the list m_parms and as the joined m_text, which Rebuild refreshes
// after every change. Returned pointers lead into these strings, so they hold only until the next
// call that changes the command line.
class CCommandLine final : public ICommandLine {
 public:
  // Splits on spaces and tabs outside double quotes; null reads as an empty line. Quotes are
  // dropped and may sit inside a word, so -x"a b"c becomes -xa bc. There is no escape character,
  // and an unclosed quote runs to the end of the text.
  void CreateCmdLine(const char* commandLine) override {
    m_parms.clear();
    std::string cur;
    bool inQuotes = false, have = false;
    for (const char* p = commandLine ? commandLine : ""; *p; ++p) {
      if (*p == '"') {
        inQuotes = !inQuotes;
        // Marks an argument as begun even if nothing is between the quotes, so "" yields an empty
        // parameter instead of vanishing.
        have = true;
      } else if ((*p == ' ' || *p == '\t') && !inQuotes) {
        if (have) m_parms.push_back(cur);
        cur.clear();
        have = false;
      } else {
        cur += *p;
        have = true;
      }
    }
    if (have) m_parms.push_back(cur);
    Rebuild();
  }

  void CreateCmdLine(int argc, const char* const* argv) override {
    m_parms.clear();
    // A null entry becomes an empty string so that later parameters keep their index.
    for (int i = 0; i < argc; ++i) m_parms.emplace_back(argv[i] ? argv[i] : "");
    Rebuild();
  }

  const char* GetCmdLine() const override { return m_text.c_str(); }

  // The search starts at 1 because [0] is the program, which leaves 0 free to mean "not found".
  // Case is ignored and the first match wins.
  int FindParm(const char* name) const override {
    if (!name) return 0;
    for (size_t i = 1; i < m_parms.size(); ++i)
      if (strcasecmp(m_parms[i].c_str(), name) == 0) return static_cast<int>(i);
    return 0;
  }

  const char* ParmValue(const char* name, const char* defaultValue) const override {
    int i = FindParm(name);
    if (i == 0 || i + 1 >= static_cast<int>(m_parms.size())) return defaultValue;
    const std::string& v = m_parms[i + 1];
    // A following word that starts with - or + counts as the next option, not as a value, so "-x
    // -5" gives the default. An empty word is a valid value.
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) return defaultValue;
    return v.c_str();
  }

  int ParmValue(const char* name, int defaultValue) const override {
    // The cast selects the text overload, and its null default tells a missing value from a
    // present one. A present value that is not a number reads as 0 through atoi, not as
    // defaultValue.
    const char* v = ParmValue(name, static_cast<const char*>(nullptr));
    return v ? atoi(v) : defaultValue;
  }

  int ParmCount() const override { return static_cast<int>(m_parms.size()); }

  const char* GetParm(int index) const override {
    if (index < 0 || index >= static_cast<int>(m_parms.size())) return "";
    return m_parms[index].c_str();
  }

  void AppendParm(const char* name, const char* value) override {
    if (!name) return;
    // Fills slot 0 first, since FindParm would never see a parameter stored there.
    if (m_parms.empty()) m_parms.emplace_back("");
    m_parms.emplace_back(name);
    if (value) m_parms.emplace_back(value);
    Rebuild();
  }

  // Removes every occurrence, each with its value by the same - and + rule as ParmValue. For "game
  // -w 640 -h 480" and -w, i is 1 and end becomes 3, leaving "game -h 480".
  void RemoveParm(const char* name) override {
    int i;
    while ((i = FindParm(name)) != 0) {
      size_t end = i + 1;
      if (end < m_parms.size() && !m_parms[end].empty() && m_parms[end][0] != '-' && m_parms[end][0] != '+')
        ++end;
      m_parms.erase(m_parms.begin() + i, m_parms.begin() + end);
    }
    Rebuild();
  }

  // The process's own arguments. Built by the constructor, which runs once
  // under the thread-safe static initialisation of TheCommandLine.
  CCommandLine() {
    // If the file cannot be opened the list stays empty and ParmCount is 0.
    if (FILE* f = fopen("/proc/self/cmdline", "rb")) {
      std::string cur;
      int c;
      while ((c = fgetc(f)) != EOF) {
        // A zero byte ends each argument, so spaces inside arguments and empty arguments survive.
        if (c == 0) {
          m_parms.push_back(cur);
          cur.clear();
        } else {
          cur += static_cast<char>(c);
        }
      }
      fclose(f);
    }
    Rebuild();
  }

 private:
  // Joins with single spaces and adds no quotes, so a parameter holding a space looks like two
  // words in m_text.
  void Rebuild() {
    m_text.clear();
    for (size_t i = 0; i < m_parms.size(); ++i) {
      if (i) m_text += ' ';
      m_text += m_parms[i];
    }
  }

  std::vector<std::string> m_parms;  // [0] is the program
  std::string m_text;
};

CCommandLine& TheCommandLine() {
  static CCommandLine s_commandLine;
  return s_commandLine;
}

}  // namespace

ICommandLine* CommandLine_Rung0() { return &TheCommandLine(); }

const char* Plat_GetCommandLine() { return TheCommandLine().GetCmdLine(); }
