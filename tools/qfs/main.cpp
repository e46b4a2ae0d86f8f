// qfs: a command-line host of the file-system module.
//
//   qfs [--module PATH] [--path ID=DIR]... [--head ID=DIR]... COMMAND [ARGS...]
//
// Search paths given with --path are added at the tail in order, --head ones at
// the head. Everything after the command goes to it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "rung0/commandline.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: qfs [--module PATH] [--path ID=DIR]... [--head ID=DIR]... COMMAND [ARGS...]\n"
          "commands:\n");
  for (const QfsCommand& c : QfsCommands()) fprintf(stderr, "  %s\n", c.usage);
}

bool ParseSearchPath(const char* text, SearchPathArg* out) {
  const char* eq = strchr(text, '=');
  if (!eq || eq == text || !eq[1]) return false;
  out->pathId.assign(text, eq);
  out->path = eq + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine_Rung0()->CreateCmdLine(argc, argv);
  std::string modulePath;
  std::vector<std::pair<SearchPathArg, SearchPathAddPosition>> paths;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const bool hasValue = i + 1 < argc;
    if (strcmp(argv[i], "--module") == 0 && hasValue) {
      modulePath = argv[++i];
    } else if ((strcmp(argv[i], "--path") == 0 || strcmp(argv[i], "--head") == 0) && hasValue) {
      SearchPathArg arg;
      const bool head = argv[i][2] == 'h';
      if (!ParseSearchPath(argv[++i], &arg)) {
        fprintf(stderr, "qfs: expected ID=DIR, got '%s'\n", argv[i]);
        return 2;
      }
      paths.emplace_back(arg, head ? PATH_ADD_TO_HEAD : PATH_ADD_TO_TAIL);
    } else {
      Usage();
      return 2;
    }
  }
  if (i >= argc) {
    Usage();
    return 2;
  }
  const QfsCommand* command = nullptr;
  for (const QfsCommand& c : QfsCommands())
    if (strcmp(c.name, argv[i]) == 0) command = &c;
  if (!command) {
    fprintf(stderr, "qfs: unknown command '%s'\n", argv[i]);
    Usage();
    return 2;
  }
  std::vector<std::string> args(argv + i + 1, argv + argc);

  QfsHost host;
  if (!host.Start(modulePath)) return 1;
  for (const auto& [arg, position] : paths)
    host.Fs()->InsertSearchPath(arg.path.c_str(), arg.pathId.c_str(), position);
  const int rc = command->run(host, args);
  host.Stop();
  return rc;
}
