// The module's exports and image, its interface factory and the app-system face.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "module_host.h"
#include "qstdlib/hostfactory.h"
#include "qstdlib/icvar.h"

namespace {

using InterfaceTest = ModuleHost;

// Checks the built module from outside and through its factory. The first tests read the file at
// QFS_MODULE_PATH, one through nm and one by walking its ELF program headers; the others use the
// fixture's m_factory and m_fs to check name lookup, fixed answers, and what StartUp and Terminate
// do to console registrations. Tests that call Terminate rely on it being repeatable, since the
// fixture terminates again.
TEST_F(InterfaceTest, ExportsOnlyTheFactoryAndTheServicePointer) {
  FILE* nm = popen("nm -D --defined-only " QFS_MODULE_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof(line), nm)) {
    char address[64], kind[8], name[400];
    // The widths are one less than the buffers, leaving room for the terminator. Absolute symbols,
    // kind A, are skipped because they name no code or data, as with version names.
    if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3 && strcmp(kind, "A") != 0) exported.insert(name);
  }
  // Without a successful exit from nm, a missing tool or module would look like a wrong export
  // list.
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(exported, (std::set<std::string>{"CreateInterface", "cvar"}));
}

// The loader places a loaded module's thread-locals beside the executable's, where
// an access is a plain load, only while they fit its small reserve (512 bytes);
// per-thread buffers of any size are reached through a pointer instead.
TEST_F(InterfaceTest, ThreadLocalsFitTheLoadersStaticReserve) {
  FILE* image = fopen(QFS_MODULE_PATH, "rb");
  ASSERT_NE(image, nullptr);
  Elf64_Ehdr header{};
  ASSERT_EQ(fread(&header, sizeof(header), 1, image), 1u);
  ASSERT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  // The loop steps by sizeof(Elf64_Phdr), so the file's own entry size has to agree or later reads
  // would land between entries.
  ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
  int tlsSegments = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    ASSERT_EQ(fseek(image, static_cast<long>(header.e_phoff + i * sizeof(Elf64_Phdr)), SEEK_SET), 0);
    ASSERT_EQ(fread(&segment, sizeof(segment), 1, image), 1u);
    if (segment.p_type != PT_TLS) continue;
    ++tlsSegments;
    // p_memsz includes zero-initialised thread-locals, which take no space in the file. Adding the
    // alignment leaves room for padding: 400 bytes aligned to 64 count as 464 and fit.
    EXPECT_LE(segment.p_memsz + segment.p_align, 512u) << "bytes of thread-locals: " << segment.p_memsz;
  }
  fclose(image);
  // Without this, a module with no thread-local segment would pass with the limit never tested.
  EXPECT_EQ(tlsSegments, 1);
}

TEST_F(InterfaceTest, FactoryMatchesWholeVersionNamesExactly) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"QFileSystem022", true},   {"QBaseFileSystem011", true}, {"QFileSystem02", false},
      {"QFileSystem0222", false}, {"qfilesystem022", false},    {"", false},
  };
  for (const Case& c : cases) {
    // -7 is neither expected code, so a factory that left rc untouched would fail on both paths.
    int rc = -7;
    void* result = m_factory(c.name, &rc);
    EXPECT_EQ(result != nullptr, c.found) << c.name;
    EXPECT_EQ(rc, c.found ? 0 : 1) << c.name;
  }
  // A null return-code pointer is allowed on both paths.
  EXPECT_EQ(m_factory("QFileSystem022", nullptr), m_fs);
  EXPECT_EQ(m_factory("nothing", nullptr), nullptr);
}

TEST_F(InterfaceTest, BothFacesLeadToTheSameObject) {
  void* base = m_factory("QBaseFileSystem011", nullptr);
  // The base face is the second sub-object: right after the first table pointer.
  EXPECT_EQ(static_cast<char*>(base), reinterpret_cast<char*>(m_fs) + sizeof(void*));
  EXPECT_EQ(base, static_cast<IBaseFileSystem*>(m_fs));
  EXPECT_EQ(m_fs->LookupInterface("QFileSystem022"), m_fs);
  EXPECT_EQ(m_fs->LookupInterface("QBaseFileSystem011"), base);
  EXPECT_EQ(m_fs->LookupInterface("QBaseFileSystem01"), nullptr);
  EXPECT_EQ(m_fs->LookupInterface("QueuedLoaderVersion004x"), nullptr);
  EXPECT_EQ(m_fs->LookupInterface(nullptr), nullptr);
}

TEST_F(InterfaceTest, ReservedAndConstantOperationsAnswerFixedValues) {
  // Run while started, after Terminate and after a restart, because these answers must not depend
  // on the running state.
  auto check = [this] {
    EXPECT_FALSE(m_fs->ReservedQuery());
    EXPECT_EQ(m_fs->ReservedLookup(this), nullptr);
    EXPECT_EQ(m_fs->ReturnsOne(nullptr), 1);
    EXPECT_EQ(m_fs->ReturnsOne(this), 1);
    // Both start values differ from the expected ones, so the checks prove that the call writes
    // them.
    float progress = 5.0f;
    bool done = false;
    EXPECT_TRUE(m_fs->GetIdleProgress(this, &progress, &done));
    EXPECT_EQ(progress, 0.0f);
    EXPECT_TRUE(done);
    m_fs->IgnoredCallA(this);
    m_fs->IgnoredCallB(nullptr);
    EXPECT_EQ(m_fs->ReturnsZero(this, this), 0);
    EXPECT_TRUE(m_fs->ReturnsTrue(nullptr));
    const uint16_t wide = 0xBEEF;
    EXPECT_EQ(m_fs->WidenShortValue(&wide), 0xBEEF);
    EXPECT_EQ(m_fs->GetReservedFlag(), 0);
    EXPECT_EQ(m_fs->GetWarningThreshold(), 1);
  };
  check();
  m_fs->Terminate();
  check();
  EXPECT_EQ(m_fs->StartUp(), 1);
  check();
}

TEST_F(InterfaceTest, StartUpRegistersConsoleVariablesAndTerminateRemovesThem) {
  auto* service = static_cast<ICvar*>(QStdLib_CreateInterface("QEngineCvar004", nullptr));
  ASSERT_NE(service, nullptr);
  for (const char* name : {"fs_warning_mode", "filesystem_native", "async_mode", "loader_spew_info"})
    EXPECT_NE(service->FindVar(name), nullptr) << name;
  EXPECT_NE(service->FindCommand("async_suspend"), nullptr);
  m_fs->Terminate();
  EXPECT_EQ(service->FindVar("fs_warning_mode"), nullptr);
  EXPECT_EQ(service->FindCommand("async_suspend"), nullptr);
  // A second termination (the fixture's) finds nothing left to do.
}

}  // namespace
