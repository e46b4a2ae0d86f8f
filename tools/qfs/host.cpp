/*
 * Loads the file-system module, runs its life cycle, and holds the command table with the reports
 * that commands share. QfsHost::Start goes from a path to a library handle, from that to the
 * factory, and from the factory to the IFileSystem, which must be connected before it is started;
 * Stop undoes this in reverse. The table's usage strings are the single source for the synopsis,
 * the summary and the usage errors, so their spacing and line breaks matter to the functions that
 * cut them up.
 */
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "qstdlib/hostfactory.h"

namespace {

// readlink adds no terminator, which is why one byte of the buffer is held back and the NUL is
// written by hand. "/usr/bin/qfs" gives "/usr/bin"; if the link cannot be read, the current
// directory "." stands in.
std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  std::string path(buffer);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// Order is priority: Start takes the first candidate that loads, so a module beside the tool wins
// over an installed one.
std::vector<std::string> QfsModuleCandidates() {
  const std::string dir = ExecutableDirectory();
  // The build tree keeps the module next to the tool; an installation keeps it
  // in the module directory (QFS_INSTALLED_MODULE_DIR is relative to bin/).
  return {dir + "/filesystem_stdio.so", dir + "/" QFS_INSTALLED_MODULE_DIR "/filesystem_stdio.so"};
}

// An empty modulePath means the default candidates. A candidate that is absent or fails to load
// only adds a line to reasons, and the next one is tried; the lines are printed only if none
// loads. An explicit path is the sole candidate and skips the existence check, so its error text
// comes from dlopen.
bool QfsHost::Start(const std::string& modulePath) {
  std::vector<std::string> candidates = modulePath.empty() ? QfsModuleCandidates() : std::vector{modulePath};
  std::string reasons;
  for (const std::string& path : candidates) {
    if (modulePath.empty() && access(path.c_str(), F_OK) != 0) {
      reasons += "\n  " + path + ": no such file";
      continue;
    }
    // RTLD_NOW binds the symbols at once, so an unresolved function shows up here as a load error
    // instead of at its first call. RTLD_LOCAL keeps the module's symbols from resolving
    // references in libraries loaded later.
    m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_module) {
      char real[PATH_MAX];
      m_modulePath = realpath(path.c_str(), real) ? real : path;
      break;
    }
    reasons += "\n  " + std::string(dlerror());
  }
  if (!m_module) {
    fprintf(stderr, "qfs: cannot load the file-system module:%s\n", reasons.c_str());
    return false;
  }
  // A module without the CreateInterface symbol and one whose factory lacks this interface version
  // end in the same message below.
  m_factory = reinterpret_cast<CreateInterfaceFn>(dlsym(m_module, "CreateInterface"));
  m_fs = m_factory ? static_cast<IFileSystem*>(m_factory(FILESYSTEM_INTERFACE_VERSION, nullptr)) : nullptr;
  if (!m_fs) {
    fprintf(stderr, "qfs: %s does not offer %s\n", m_modulePath.c_str(), FILESYSTEM_INTERFACE_VERSION);
    return false;
  }
  // StartUp runs only if ConnectToHost succeeded, and 1 is its sole success value. After a failure
  // in either, the interface is disconnected and m_fs cleared, so a later Stop does not call
  // Terminate on a file system that did not start.
  if (!m_fs->ConnectToHost(&QStdLib_CreateInterface) || m_fs->StartUp() != 1) {
    fprintf(stderr, "qfs: the file system in %s did not start\n", m_modulePath.c_str());
    m_fs->DisconnectFromHost();
    m_fs = nullptr;
    return false;
  }
  return true;
}

// The library is closed last because the code behind m_fs lives in it. Clearing the pointers makes
// a second call harmless and lets Fs() and Interface() return null afterwards; interface pointers
// obtained earlier must not be used any more.
void QfsHost::Stop() {
  if (m_fs) {
    m_fs->Terminate();
    m_fs->DisconnectFromHost();
    m_fs = nullptr;
  }
  if (m_module) dlclose(m_module);
  m_module = nullptr;
  m_factory = nullptr;
}

// Built on first use and kept until exit, so pointers to its entries stay valid. A usage text
// separates synopsis and summary by two or more spaces, or by a newline and indentation when the
// synopsis is long. Entries without a fourth value have a null help.
const std::vector<QfsCommand>& QfsCommands() {
  static const std::vector<QfsCommand> commands = {
      {"paths", "paths [--dump] [PATHID]   the search paths as a table (or one path ID's, or the module's dump)",
       &RunPaths,
       "Prints every search path in search order: kind (dir, zip, map, store), path ID,\n"
       "path and flags ('shared': the same directory as an earlier row, searched once\n"
       "by lookups without a path ID; 'missing': the directory does not exist).\n"
       "With PATHID, the paths the module searches for that path ID, one a line.\n"
       "--dump prints the module's own search-path dump unchanged.\n"},
      {"pack", "pack SRC_DIR OUT_BASE [--max-archive BYTES] [--preload N] [--embed-max BYTES] [--single]\n"
               "                            build a packed store from a directory", &RunPack,
       "Writes OUT_BASE_dir.qpk and numbered archives OUT_BASE_000.qpk... of at most\n"
       "--max-archive bytes, or a single OUT_BASE.qpk with --single. --preload keeps\n"
       "the first N bytes of each file in the directory file; --embed-max keeps files\n"
       "up to BYTES whole in it. BYTES may end in k, m or g.\n"},
      {"ls", "ls STORE | ls DIR [PATHID] list a packed store's files, or a directory across the search paths",
       &RunLs,
       "STORE is B, B.qpk or B_dir.qpk: prints the header figures, then every file\n"
       "with its size, preload bytes, archive, offset and CRC, sorted by name. A DIR\n"
       "that is not a store lists that directory through every search path, each\n"
       "name once.\n"},
      {"find", "find PATTERN [PATHID] [--where]\n"
               "                            names matching a wildcard across the search paths, each once", &RunFind},
      {"which", "which [--all] NAME [PATHID]  where NAME resolves to", &RunWhich,
       "Prints the file NAME opens (a file inside a store or zip as ARCHIVE:inner/name).\n"
       "--all lists every search path that provides NAME, in search order, with kind\n"
       "and path ID, and marks the one that wins. A miss lists the search paths tried\n"
       "and the closest spellings found in them.\n"},
      {"cat", "cat NAME [PATHID]         write the file's bytes to standard output", &RunCat},
      {"stat", "stat NAME [PATHID]        print where the file is, its size, time and writability", &RunStat},
      {"cp", "cp NAME DEST [PATHID]     copy a file (DEST: absolute, or under the write path)", &RunCp,
       "Copies the file NAME resolves to. An absolute DEST is written as given; a\n"
       "relative one goes under the write path of PATHID (the module's write-path\n"
       "rule). DEST must name a file, not a directory.\n"},
      {"zip", "zip OUT.zip DIR [--align N] [--compact]\n"
              "                            build a stored zip of a directory", &RunZip},
      {"extract", "extract ZIP DIR [PATHID]  extract a stored zip into a directory", &RunExtract},
      {"sign", "sign STORE KEY            sign a packed store's directory file with an RSA private key", &RunSign},
      {"verify", "verify STORE [--key PUB]  check a packed store's signature and recompute its chunk hashes",
       &RunVerify},
      {"load", "load LIST [PATHID]        run a map load of the names in LIST through the queued loader", &RunLoad},
      {"kv", "kv NAME [PATHID]          parse a key-values file and print its tree", &RunKv},
  };
  return commands;
}

// Exact, case-sensitive match; null when there is no such command.
const QfsCommand* FindQfsCommand(const std::string& name) {
  for (const QfsCommand& c : QfsCommands())
    if (name == c.name) return &c;
  return nullptr;
}

// The newline is cut first, then the text ends at the first double space: "cat NAME [PATHID]
// write the file's..." yields "cat NAME [PATHID]". A synopsis must therefore not contain two
// spaces in a row.
std::string QfsSynopsis(const QfsCommand& command) {
  std::string usage = command.usage;
  const size_t end = usage.find('\n');
  if (end != std::string::npos) usage.resize(end);
  const size_t gap = usage.find("  ");
  return gap == std::string::npos ? usage : usage.substr(0, gap);
}

// The newline form is tested before the gap, since the indentation after a newline also contains
// double spaces. In both forms the summary is copied out before usage is shortened. For cat it
// prints as "Write the file's bytes to standard output.", with the capital and full stop added
// here.
void PrintQfsCommandHelp(const QfsCommand& command) {
  std::string usage = command.usage;
  std::string summary;
  const size_t newline = usage.find('\n');
  const size_t gap = usage.find("  ");
  if (newline != std::string::npos) {
    summary = usage.substr(usage.find_first_not_of(' ', newline + 1));
    usage.resize(newline);
  } else if (gap != std::string::npos) {
    summary = usage.substr(usage.find_first_not_of(' ', gap));
    usage.resize(gap);
  }
  printf("usage: qfs %s\n\n", usage.c_str());
  if (!summary.empty()) {
    summary[0] = static_cast<char>(toupper(static_cast<unsigned char>(summary[0])));
    printf("%s.\n", summary.c_str());
  }
  if (command.help) printf("\n%s", command.help);
}

// Adds the newline itself, so messages come without one. The fixed return value lets a caller
// report and leave in one statement.
int QfsFail(const char* command, const char* format, ...) {
  fprintf(stderr, "qfs %s: ", command);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return kExitFailed;
}

// A name missing from the table is printed as it stands in place of a synopsis.
int QfsUsage(const char* command) {
  const QfsCommand* c = FindQfsCommand(command);
  fprintf(stderr, "usage: qfs %s\nRun 'qfs help %s' for more.\n", c ? QfsSynopsis(*c).c_str() : command, command);
  return kExitUsage;
}
