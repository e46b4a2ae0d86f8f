// qfs through its command line: help and usage, mounting each kind of search path
// (and the reason for every refusal), Linux-style output, exit codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "rung1/checksum_crc.h"

// Builds archives, maps and directories byte by byte in a temporary tree, starts the tool there
// and matches its exit code and both output streams against tables of cases. SetUp rebuilds the
// tree for each test, packing a store with the tool itself and cutting a copy of it in half. Check
// runs the tables and swaps the word ROOT for the tree's path in arguments and patterns. The
// permission test has its own loop, since it compares exact text and may start the tool as another
// user. The variable declared here passes the test's environment on to the child.
extern char** environ;

namespace {

// The braces build the string from a list of two characters, so a zero byte is kept: Le16(0) is
// two bytes long, not empty.
std::string Le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// Low half first: 0x04034B50 becomes the bytes 50 4B 03 04.
std::string Le32(unsigned v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// A zip of the given entries; method 8 entries are marked compressed (their
// bytes are stored anyway: only the marking matters to a mount).
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, unsigned compressedFrom = ~0u) {
  std::string local, central;
  for (unsigned i = 0; i < entries.size(); ++i) {
    const auto& [name, data] = entries[i];
    // Entries from index compressedFrom on get method 8. The default is larger than any real
    // index, so nothing is marked; 1 marks the second entry and later ones, and 0 marks them all.
    const unsigned method = i >= compressedFrom ? 8 : 0;
    const unsigned crc = CRC32_ProcessSingleBuffer(data.data(), data.size());
    // Must be taken before the entry is appended, because the central directory records where each
    // local header starts.
    const unsigned offset = static_cast<unsigned>(local.size());
    // The run of fields that the local header and the central record have in common. Both sizes
    // are the data's real length, even for an entry marked compressed, since the bytes are never
    // packed.
    const std::string common = Le16(20) + Le16(0) + Le16(method) + Le16(0) + Le16(0) + Le32(crc) +
                               Le32(static_cast<unsigned>(data.size())) + Le32(static_cast<unsigned>(data.size())) +
                               Le16(static_cast<unsigned>(name.size())) + Le16(0);
    local += Le32(0x04034B50) + common + name + data;
    central += Le32(0x02014B50) + Le16(20) + common + Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(offset) + name;
  }
  const unsigned n = static_cast<unsigned>(entries.size());
  // The central directory begins right after the local entries, so local.size() serves as its
  // offset. That holds only while nothing is put in front of the archive inside the same string.
  return local + central + Le32(0x06054B50) + Le16(0) + Le16(0) + Le16(n) + Le16(n) +
         Le32(static_cast<unsigned>(central.size())) + Le32(static_cast<unsigned>(local.size())) + Le16(0);
}

// A map file (magic, version 20, 64 lumps) whose lump 40 is the given pack.
std::string Map(const std::string& pack) {
  // The pack starts at byte 1036: 8 bytes of magic and version, 64 lump entries of 16 bytes each
  // (1024), and the 4-byte word that follows them. Changing any of these parts means changing the
  // offset written for lump 40. An empty pack gives that lump a length of 0.
  std::string header = "QBSP" + Le32(20);
  for (int i = 0; i < 64; ++i)
    header += i == 40 ? Le32(1036) + Le32(static_cast<unsigned>(pack.size())) + Le32(0) + Le32(0) : std::string(16, '\0');
  return header + Le32(1) + pack;
}

// The code stays -1 when the tool could not be started at all.
struct Result {
  int code = -1;
  std::string out, err;
};

// The members are public because Check, a free function, calls Run and Root on the fixture.
class QfsTool : public ::testing::Test {
 public:
  void SetUp() override {
    m_root = test_files::MakeTempDir("qfsTool");
    ASSERT_FALSE(m_root.empty());
    // The same brick.qmt exists in mod, base and stored.zip with different text, so the text that
    // comes back tells which search path won.
    Write("mod/materials/brick.qmt", "mod brick");
    Write("base/materials/brick.qmt", "base brick");
    Write("base/materials/stone.qmt", "base stone");
    Write("base/cfg/game.cfg", "game config");
    Write("stored.zip", Zip({{"materials/brick.qmt", "zip brick"}, {"sounds/hit.wav", "zip hit"}}));
    // Only the second entry is marked compressed, so a refusal that names sounds/hit.wav shows
    // that the entries were searched, not just the first one taken.
    Write("deflated.zip", Zip({{"a.txt", "a"}, {"sounds/hit.wav", "hit"}}, 1));
    Write("junk.zip", std::string(64, 'j'));
    // The directory is 5 + 1 + 250 + 1 + 250 = 507 characters below the root, so the root's own
    // path takes it past the limit of 510. Each part stays under the 255 bytes Linux allows for a
    // name. It really exists, so a refusal cannot be for a missing directory.
    Write("ddddd/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/x.txt", "deep");
    Write("numbered/a.txt", "loose a");
    // zip0.zip can be mounted with its directory, while zip1.zip has its only entry marked
    // compressed and must be left out with a warning.
    Write("numbered/zip0.zip", Zip({{"a.txt", "zipped a"}}));
    Write("numbered/zip1.zip", Zip({{"b.txt", "b"}}, 0));
    Write("town.bsp", Map(Zip({{"maps/town.ent", "entities"}})));
    Write("empty.bsp", Map(""));
    Write("notes.txt", "not a search path");
    // Has to come after the files under base are written, since they are what gets packed. Writes
    // store_dir.qpk, which is read back just below.
    ASSERT_EQ(Run({"pack", "base", "store"}).code, 0);
    const std::string store = test_files::ReadFile(m_root + "/store_dir.qpk");
    // Half of a real store: the start is genuine, but the data ends too early.
    Write("cut_dir.qpk", store.substr(0, store.size() / 2));
  }
  void TearDown() override {
    std::error_code ec;
    // Passing an error code keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(m_root, ec);
  }
  void Write(const std::string& name, const std::string& data) { test_files::WriteFile(m_root + "/" + name, data); }

  // Runs qfs in the fixture's directory, so that relative paths name its files
  // (as another user first, when given).
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& asUser = {}) {
    // With asUser, the launcher comes first and the tool's path becomes one of its arguments. The
    // first string must be a full path, because posix_spawn does not search PATH.
    std::vector<std::string> argv = asUser;
    argv.push_back(QFS_TOOL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const std::string out = m_root + "/.stdout", err = m_root + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these actions out in order before it executes anything. The output files
    // are therefore opened with the test's own rights, and a launcher that then switches to
    // another user passes on descriptors that are already open.
    posix_spawn_file_actions_addchdir_np(&actions, m_root.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Result r;
    pid_t pid;
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // A death by signal is reported as a shell would do it: signal 11 gives 139, which no case
      // expects.
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = test_files::ReadFile(out);
    r.err = test_files::ReadFile(err);
    return r;
  }
  std::string Root() const { return m_root; }

  std::string m_root;
};

struct Case {
  const char* what;
  std::vector<std::string> args;
  int code;
  // The two columns treat "" differently, so a case that wants no standard output has to say "^$".
  // In these patterns a dot does not match a line break, while [^] does, which is how [^]* spans
  // several lines.
  const char* out;  // regex searched in standard output ("" : anything)
  const char* err;  // regex searched in standard error ("" : must be empty)
};

void Check(QfsTool& fixture, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case's name to each failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(std::regex_replace(a, std::regex("ROOT"), fixture.Root()));
    const Result r = fixture.Run(args);
    // ROOT in a pattern stands for the fixture's directory, literally.
    const std::string root = std::regex_replace(fixture.Root(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
    // Uses the escaped root, because a dot or a plus in the directory name would otherwise act as
    // a regex operator. The arguments above take the plain path instead.
    auto pattern = [&](const char* p) { return std::regex(std::regex_replace(p, std::regex("ROOT"), root)); };
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, pattern(c.out))) << "stdout: " << r.out;
    if (*c.err)
      EXPECT_TRUE(std::regex_search(r.err, pattern(c.err))) << "stderr: " << r.err;
    else
      EXPECT_EQ(r.err, "");
  }
}

// Help that was asked for goes to standard output with code 0. Usage errors leave standard output
// empty, explain themselves on standard error and give 2, including a request for help on an
// unknown command.
TEST_F(QfsTool, HelpUsageAndVersion) {
  Check(*this, {
      {"--help", {"--help"}, 0, "^usage: qfs .*\n[^]*commands:\n[^]*Exit status: 0 success", ""},
      {"-h", {"-h"}, 0, "^usage: qfs ", ""},
      {"help", {"help"}, 0, "^usage: qfs ", ""},
      {"help of one command", {"help", "which"}, 0, "^usage: qfs which \\[--all\\] NAME \\[PATHID\\]\n[^]*--all", ""},
      {"a command's --help", {"cat", "--help"}, 0, "^usage: qfs cat NAME", ""},
      {"help of an unknown command", {"help", "nope"}, 2, "^$", "unknown command 'nope'"},
      {"no command", {}, 2, "^$", "^usage: qfs "},
      {"unknown command", {"nope"}, 2, "^$", "unknown command 'nope'"},
      {"unknown option", {"--nope", "paths"}, 2, "^$", "unknown option '--nope'"},
      {"bad search path", {"--path", "GAME", "paths"}, 2, "^$", "expected ID=X, got 'GAME'"},
      {"missing value", {"--path"}, 2, "^$", "--path needs a value"},
      {"bad command arguments", {"cat"}, 2, "^$", "^usage: qfs cat NAME \\[PATHID\\]\nRun 'qfs help cat'"},
      {"version", {"--version"}, 0, "^qfs " QFS_TOOL_VERSION " \\(module " QFS_TOOL_VERSION ", /.*filesystem_stdio.so\\)\n$", ""},
  });
}

// Among paths with one ID the first added wins, so mod's brick hides base's, but --head puts the
// map in front although it is given last. A store is printed under its base name, store.qpk, even
// when mounted as store_dir.qpk. A name in another case and with backslashes still finds its file
// and is printed in lower case with slashes. The zip that cannot be mounted with its directory
// only causes a warning, and the code stays 0.
TEST_F(QfsTool, EachKindOfSearchPathMountsAndPrintsWithSlashes) {
  Check(*this, {
      {"relative directories", {"--path", "GAME=mod", "--path", "GAME=base", "cat", "materials/brick.qmt"}, 0, "^mod brick$", ""},
      {"a stored zip", {"--path", "GAME=stored.zip", "cat", "sounds/hit.wav"}, 0, "^zip hit$", ""},
      {"numbered zips of a directory", {"--path", "GAME=numbered", "which", "--all", "a.txt"}, 0,
       "^#  kind  path ID  file\n1  dir   GAME     ROOT/numbered/a.txt +wins\n2  zip   GAME     ROOT/numbered/zip0.zip:a.txt\n$",
       "^Incompatible pack file detected!  File is compressed\n"
       "qfs: warning: ROOT/numbered/zip1.zip was not mounted with its directory: its first compressed entry is b.txt"},
      {"a packed store", {"--path", "GAME=store_dir.qpk", "cat", "cfg/game.cfg"}, 0, "^game config$", ""},
      {"a store by its base name", {"--path", "GAME=store.qpk", "cat", "cfg/game.cfg"}, 0, "^game config$", ""},
      {"a map", {"--path", "GAME=town.bsp", "cat", "maps/town.ent"}, 0, "^entities$", ""},
      {"which in a directory", {"--path", "GAME=base", "which", "MATERIALS\\Stone.QMT"}, 0, "^ROOT/base/materials/stone.qmt\n$", ""},
      {"which in a zip", {"--path", "GAME=stored.zip", "which", "sounds/hit.wav"}, 0, "^ROOT/stored.zip:sounds/hit.wav\n$", ""},
      {"which in a store", {"--path", "GAME=store_dir.qpk", "which", "cfg/game.cfg"}, 0, "^ROOT/store.qpk:cfg/game.cfg\n$", ""},
      {"which in a map", {"--path", "GAME=town.bsp", "which", "maps/town.ent"}, 0, "^ROOT/town.bsp:maps/town.ent\n$", ""},
      {"paths table",
       {"--path", "GAME=mod", "--path", "MOD=stored.zip", "--path", "GAME=store_dir.qpk", "--head", "GAME=town.bsp", "paths"}, 0,
       "^#  kind   path ID  path +flags\n1  map    GAME     ROOT/town.bsp\n2  dir    GAME     ROOT/mod/\n"
       "3  zip    MOD      ROOT/stored.zip\n4  store  GAME     ROOT/store.qpk\n$", ""},
      {"paths of one path ID", {"--path", "GAME=mod", "--path", "MOD=base", "paths", "MOD"}, 0, "^ROOT/base/\n$", ""},
      {"the module's dump", {"--path", "GAME=mod", "paths", "--dump"}, 0, "Paths:\n\".*\\\\mod\\\\\" \"GAME\" \n", ""},
      {"stat", {"--path", "GAME=stored.zip", "stat", "sounds/hit.wav"}, 0,
       "^file:     ROOT/stored.zip:sounds/hit.wav\nsize:     7\nmodified: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\nwritable: no\n$", ""},
  });
}

// Providers are listed in search order over the path IDs, and the first is marked as the winner.
// Restricting the search to MOD restarts the numbering, so the store that was third becomes first
// and wins. In the miss, qtm is a misspelling of qmt, and the suggestion comes from the store,
// since mod has no stone material.
TEST_F(QfsTool, WhichAllListsEveryProviderAndTheWinner) {
  Check(*this, {
      {"three providers", {"--path", "GAME=mod", "--path", "GAME=stored.zip", "--path", "MOD=store_dir.qpk", "which", "--all", "materials/brick.qmt"}, 0,
       "^#  kind   path ID  file\n1  dir    GAME     ROOT/mod/materials/brick.qmt +wins\n"
       "2  zip    GAME     ROOT/stored.zip:materials/brick.qmt\n3  store  MOD      ROOT/store.qpk:materials/brick.qmt\n$", ""},
      {"restricted to a path ID", {"--path", "GAME=mod", "--path", "MOD=store_dir.qpk", "which", "--all", "materials/brick.qmt", "MOD"}, 0,
       "^#  kind   path ID  file\n1  store  MOD      ROOT/store.qpk:materials/brick.qmt +wins\n$", ""},
      {"a miss names the paths tried and close spellings",
       {"--path", "GAME=mod", "--path", "GAME=store_dir.qpk", "which", "materials/stone.qtm"}, 1, "^$",
       "^qfs which: materials/stone.qtm: not found in 2 search paths:\n  dir    GAME      ROOT/mod/\n"
       "  store  GAME      ROOT/store.qpk\nclosest spellings: materials/stone.qmt\n$"},
      {"a miss without search paths", {"cat", "a.txt"}, 1, "^$", "a.txt: not found: there are no search paths"},
      {"a miss in an unknown path ID", {"--path", "GAME=mod", "stat", "a.txt", "NOPE"}, 1, "^$", "no search path has the path ID NOPE"},
  });
}

// Things the tool could not find or mount give 1, but a zip at the head is a wrong request and
// gives 2. The truncated store is reported twice, first by the module and then by the tool, and
// its byte count is left open because it depends on where the file was cut. The cp destinations
// are plain file system paths, not names looked up in the search paths.
TEST_F(QfsTool, EveryFailureSaysWhatAndWhy) {
  Check(*this, {
      {"missing search path", {"--path", "GAME=nope", "paths"}, 1, "^$", "^qfs: --path GAME=nope: no such file or directory\n$"},
      {"a store by its bare base name", {"--path", "GAME=store", "paths"}, 1, "^$",
       "--path GAME=store: no such file or directory \\(a packed store is named by its directory file"},
      {"a directory is not a file", {"--path", "GAME=base", "cat", "Materials"}, 1, "^$",
       "^qfs cat: Materials: is a directory \\(ROOT/base/materials\\)\n$"},
      {"a path longer than the module takes", {"--path", "GAME=" + std::string(5, 'd') + "/" + std::string(250, 'a') + "/" +
                                               std::string(250, 'b'), "paths"}, 1, "^$",
       "bytes long; the module takes at most 510 for a search path\n$"},
      {"a file that is no archive", {"--path", "GAME=notes.txt", "paths"}, 1, "^$", "notes.txt: is a file, but not a packed store"},
      {"compressed zip", {"--path", "GAME=deflated.zip", "paths"}, 1, "^$",
       "--path GAME=deflated.zip: zip file not mounted: its first compressed entry is sounds/hit.wav \\(method 8\\)"},
      {"not a zip", {"--path", "GAME=junk.zip", "paths"}, 1, "^$", "junk.zip: zip file not mounted: no end-of-central-directory record"},
      {"zip at the head", {"--head", "GAME=stored.zip", "paths"}, 2, "^$", "zip files are added at the tail only"},
      {"truncated store", {"--path", "GAME=cut_dir.qpk", "paths"}, 1, "^$",
       "Refused packed store .*cut_dir.qpk: failed to read \\d+ bytes\n"
       "qfs: --path GAME=cut_dir.qpk: packed store not mounted: failed to read \\d+ bytes\n$"},
      {"map without a pack", {"--path", "GAME=empty.bsp", "paths"}, 1, "^$", "empty.bsp: map not mounted: the map has no embedded pack"},
      {"cp onto a directory", {"--path", "GAME=base", "cp", "cfg/game.cfg", "ROOT/mod"}, 1, "^$", "ROOT/mod: is a directory"},
      {"cp into a missing directory", {"--path", "GAME=base", "cp", "cfg/game.cfg", "ROOT/none/x.cfg"}, 1, "^$",
       "ROOT/none/x.cfg: the directory ROOT/none does not exist"},
      {"cp of a missing file", {"--path", "GAME=base", "cp", "cfg/none.cfg", "ROOT/x.cfg"}, 1, "^$", "cfg/none.cfg: not found in 1 search path"},
      {"cp", {"--path", "GAME=base", "cp", "cfg/game.cfg", "ROOT/copy.cfg"}, 0, "^$", ""},
  });
  // Checks the file written by the last row above, so it has to stay in this test: the tree is
  // removed when the test ends.
  EXPECT_EQ(test_files::ReadFile(Root() + "/copy.cfg"), "game config");
}

// Permission problems are told apart from missing files. Run as an unprivileged
// user (root reads everything): through setpriv when the tests run as root.
TEST_F(QfsTool, PermissionDeniedIsNotNotFound) {
  std::vector<std::string> asUser;
  // Mode bits do not stop root, so the cases would not fail as expected. The skip comes before any
  // mode is changed, so there is nothing to restore.
  if (getuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    asUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The other user must be able to enter and list the root, whatever mode it was created with.
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
  // The files are written before the modes are taken away, because an ordinary user could no
  // longer create locked/inner afterwards.
  Write("locked/inner/a.txt", "a");
  Write("readonly/keep", "");
  Write("secret.zip", Zip({{"a.txt", "a"}}));
  // Mode 0 removes both listing and passing through. So locked itself fails on the listing, while
  // locked/inner, whose own mode is untouched, fails on the way there; the two messages differ.
  ASSERT_EQ(chmod((Root() + "/locked").c_str(), 0), 0);
  // Can be listed and entered but not written, so only creating the copy's destination fails.
  ASSERT_EQ(chmod((Root() + "/readonly").c_str(), 0555), 0);
  ASSERT_EQ(chmod((Root() + "/secret.zip").c_str(), 0), 0);
  struct PermissionCase {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  // The expected text is compared whole, not as a pattern, so the real root is inserted unescaped.
  // The search path "." is the root itself, which makes secret.zip an ordinary file inside a
  // mounted directory rather than an archive to mount.
  const PermissionCase cases[] = {
      {"a directory that cannot be listed", {"--path", "GAME=locked", "paths"},
       "qfs: --path GAME=locked: permission denied (cannot list the directory)\n"},
      {"a directory behind it", {"--path", "GAME=locked/inner", "paths"},
       "qfs: --path GAME=locked/inner: permission denied (a directory on the way cannot be searched)\n"},
      {"a zip that cannot be read", {"--path", "GAME=secret.zip", "paths"}, "qfs: --path GAME=secret.zip: permission denied\n"},
      {"a file that cannot be read", {"--path", "GAME=.", "cat", "secret.zip"}, "qfs cat: secret.zip: permission denied (" + Root() + "/secret.zip)\n"},
      {"a destination that cannot be written", {"--path", "GAME=base", "cp", "cfg/game.cfg", Root() + "/readonly/x"},
       "qfs cp: " + Root() + "/readonly/x: permission denied\n"},
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Run(c.args, asUser);
    // These checks must not end the test early, or the modes would not be restored below.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // secret.zip keeps its mode, because deleting a file takes write permission on its directory,
  // not on the file.
  chmod((Root() + "/locked").c_str(), 0755);  // so that the fixture can remove them
  chmod((Root() + "/readonly").c_str(), 0755);
}

}  // namespace
