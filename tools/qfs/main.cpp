// qfs: a command-line host of the file-system module.
//
//   qfs [--module FILE] [--path ID=X]... [--head ID=X]... COMMAND [ARGS...]
//
// Search paths given with --path are added at the tail in order, --head ones at
// the head. Everything after the command goes to it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "mount.h"
#include "qfs_version.h"
#include "rung0/commandline.h"

namespace {

// The stream is a parameter because requested help goes to standard output, while a call without a
// command prints the same text to standard error.
void PrintOverview(FILE* out) {
  fprintf(out,
          "usage: qfs [--module FILE] [--path ID=X]... [--head ID=X]... COMMAND [ARGS...]\n"
          "       qfs help [COMMAND] | --help | --version\n"
          "\n"
          "A command-line host of the file-system module: it mounts search paths and\n"
          "looks names up through them as an engine does.\n"
          "\n"
          "options:\n"
          "  --path ID=X     add X at the tail of the search paths, under path ID ID\n"
          "  --head ID=X     add X at the head (searched first)\n"
          "                  X is a directory, a packed store (B_dir.qpk or B.qpk), a map\n"
          "                  file with an embedded pack (.bsp) or a zip file (.zip, stored\n"
          "                  entries only; added at the tail only)\n"
          "  --module FILE   load the module from FILE (default: filesystem_stdio.so next\n"
          "                  to qfs, else in the installed module directory)\n"
          "  --version       print the versions of qfs and of the module\n"
          "  -h, --help      print this help\n"
          "\n"
          "commands:\n");
  for (const QfsCommand& c : QfsCommands()) {
    const std::string synopsis = QfsSynopsis(c);
    const std::string usage = c.usage;
    // Skipping both spaces and newlines from the end of the synopsis finds the summary in either
    // usage form.
    const size_t summary = usage.find_first_not_of(" \n", synopsis.size());
    // 26 is the width of the synopsis column. "cat NAME [PATHID]", 17 characters, shares a line
    // with its summary; a longer synopsis gets its own line, and the empty padded field below it
    // keeps the summaries aligned.
    if (synopsis.size() <= 26)
      fprintf(out, "  %-26s  %s\n", synopsis.c_str(), summary == std::string::npos ? "" : usage.c_str() + summary);
    else
      fprintf(out, "  %s\n  %-26s  %s\n", synopsis.c_str(), "", summary == std::string::npos ? "" : usage.c_str() + summary);
  }
  fprintf(out,
          "\n"
          "Names take '/' or '\\'; relative names are looked up without regard to case.\n"
          "Printed paths use '/'; a file inside a store or zip shows as ARCHIVE:inner/name.\n"
          "Exit status: 0 success, 1 not found or failed, 2 usage error.\n");
}

// format is used as a printf format, so it must be a literal with exactly one %s, which what
// fills.
int UsageError(const char* format, const char* what) {
  fprintf(stderr, "qfs: ");
  fprintf(stderr, format, what);
  fprintf(stderr, "\nRun 'qfs --help' for usage.\n");
  return kExitUsage;
}

// Splits at the first '=', so the path may contain more of them: "GAME=/data/a=b" gives GAME and
// "/data/a=b". An empty ID or an empty path is refused, and out is then left unchanged.
bool ParseSearchPath(const char* text, SearchPathArg* out) {
  const char* eq = strchr(text, '=');
  if (!eq || eq == text || !eq[1]) return false;
  out->pathId.assign(text, eq);
  out->path = eq + 1;
  return true;
}

// The version a module file carries ("@(#)filesystem_stdio X.Y.Z"), or "".
std::string ModuleVersion(const std::string& path) {
  // Scans the raw bytes in 64 KiB blocks, so the module need not be loaded to learn its version.
  // The text counts as found only once its closing NUL has been read too; until then data keeps
  // growing.
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  static const char marker[] = "@(#)filesystem_stdio ";
  std::string data, version;
  char buffer[65536];
  size_t n;
  while (version.empty() && (n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
    data.append(buffer, n);
    const size_t at = data.find(marker);
    if (at != std::string::npos && data.find('\0', at) != std::string::npos) {
      version = data.c_str() + at + sizeof(marker) - 1;
    } else if (at == std::string::npos && data.size() > sizeof(marker)) {
      // Keeps the last 22 bytes, one more than the marker's 21 characters, so a marker split
      // between two reads is still matched after the next append.
      data.erase(0, data.size() - sizeof(marker));
    }
  }
  fclose(f);
  return version;
}

// Without an explicit path this takes the first candidate that exists, without testing that it
// loads. Success means that a version was found and equals QFS_VERSION; a mismatch prints both
// versions and still returns kExitFailed, so scripts can test for a matching pair.
int PrintVersion(const std::string& modulePath) {
  std::string module = modulePath;
  if (module.empty())
    for (const std::string& candidate : QfsModuleCandidates())
      if (access(candidate.c_str(), F_OK) == 0) {
        module = candidate;
        break;
      }
  char real[4096];
  if (!module.empty() && realpath(module.c_str(), real)) module = real;
  const std::string version = module.empty() ? "" : ModuleVersion(module);
  if (version.empty()) {
    printf("qfs %s (module not found)\n", QFS_VERSION);
    return kExitFailed;
  }
  printf("qfs %s (module %s, %s)\n", QFS_VERSION, version.c_str(), module.c_str());
  return version == QFS_VERSION ? kExitOk : kExitFailed;
}

}  // namespace

// Global options are read up to the first argument that does not begin with '-', which is the
// command; what follows belongs to it. Help, version and unknown commands are settled before the
// host starts, so they work without a loadable module.
int main(int argc, char** argv) {
  CommandLine_Rung0()->CreateCmdLine(argc, argv);
  std::string modulePath;
  std::vector<std::pair<SearchPathArg, SearchPathAddPosition>> paths;
  bool version = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      PrintOverview(stdout);
      return kExitOk;
    } else if (strcmp(a, "--version") == 0) {
      // Only noted here, so that a --module given after --version still counts.
      version = true;
    } else if (strcmp(a, "--module") == 0 || strcmp(a, "--path") == 0 || strcmp(a, "--head") == 0) {
      if (!hasValue) return UsageError("%s needs a value", a);
      // The comparisons above leave three spellings, which differ in their third character: 'm'
      // for --module, 'p' for --path, 'h' for --head.
      if (a[2] == 'm') {
        modulePath = argv[++i];
        continue;
      }
      SearchPathArg arg;
      // The index has already moved on to the value, so the message shows the rejected text and
      // not the option.
      if (!ParseSearchPath(argv[++i], &arg)) return UsageError("expected ID=X, got '%s'", argv[i]);
      paths.emplace_back(arg, a[2] == 'h' ? PATH_ADD_TO_HEAD : PATH_ADD_TO_TAIL);
    } else {
      return UsageError("unknown option '%s'", a);
    }
  }
  if (version) return PrintVersion(modulePath);
  if (i >= argc) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  const std::string name = argv[i];
  std::vector<std::string> args(argv + i + 1, argv + argc);
  if (name == "help") {
    if (args.empty()) {
      PrintOverview(stdout);
      return kExitOk;
    }
    const QfsCommand* command = FindQfsCommand(args[0]);
    if (!command) return UsageError("unknown command '%s'", args[0].c_str());
    PrintQfsCommandHelp(*command);
    return kExitOk;
  }
  const QfsCommand* command = FindQfsCommand(name);
  if (!command) return UsageError("unknown command '%s'", name.c_str());
  // Recognised only as the first argument; anywhere later these words are passed to the command.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    PrintQfsCommandHelp(*command);
    return kExitOk;
  }

  QfsHost host;
  if (!host.Start(modulePath)) return kExitFailed;
  int rc = kExitOk;
  // Mounting waits until here because it needs the started module. Paths are added in command-line
  // order, and the first failure skips the remaining ones and the command; its code becomes the
  // exit status, and the host is still stopped.
  for (const auto& [arg, position] : paths)
    if ((rc = MountSearchPath(host, arg, position)) != kExitOk) break;
  if (rc == kExitOk) rc = command->run(host, args);
  host.Stop();
  return rc;
}
