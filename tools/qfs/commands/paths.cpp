// qfs paths [PATHID]: the search-path dump, or one path ID's search-path string.
#include <cstdio>
#include <string>

#include "host.h"

int RunPaths(QfsHost& host, const std::vector<std::string>& args) {
  if (args.empty()) {
    host.Fs()->DumpSearchPaths();
    return 0;
  }
  const char* pathId = args[0].c_str();
  int length = host.Fs()->BuildSearchPathString(pathId, true, nullptr, 0);
  std::string text(static_cast<size_t>(length), '\0');
  host.Fs()->BuildSearchPathString(pathId, true, text.data(), length);
  text.resize(static_cast<size_t>(length) - 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    printf("%s\n", text.substr(start, end - start).c_str());
    start = end + 1;
  }
  return 0;
}
