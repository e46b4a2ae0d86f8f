// Zips written by the module's own writer: mounted as search paths, and extracted
// into directories through the base interface, never outside the destination.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/test_files.h"
#include "module_host.h"
#include "rung1/growablebuffer.h"
#include "ziparchive/izip.h"

namespace {

using test_files::PatternBytes;
using test_files::ReadFile;

// Builds zips with the module's writer, saves them to disk and checks both ways of using them:
// mounted as a search path and read back, or extracted into a directory through m_baseFs. SetUp
// makes a new writer for each test, Add collects entries in it and Save writes them out and
// returns the full path to pass on. A test that saves several different zips has to clear the
// archive between them. The extraction tests look at the resulting directory tree and at the
// captured messages.
class ZipExtraction : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    m_zip = IZip::CreateZip(nullptr, true);
  }
  void TearDown() override {
    IZip::ReleaseZip(m_zip);
    ModuleHost::TearDown();
  }
  void Add(const std::string& name, const std::string& data) {
    m_zip->AddBufferEntry(name.c_str(), data.data(), static_cast<int>(data.size()), false);
  }
  std::string Save(const std::string& relative) {
    const std::string path = Path(relative);
    // open with O_CREAT makes the file but not its directories, so these have to exist first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    m_zip->WriteToNativeFile(fd);
    close(fd);
    return path;
  }
  IZip* m_zip = nullptr;
};

TEST_F(ZipExtraction, AlignedZipsFromTheWriterMountAndReadByteExact) {
  for (int alignment : {0, 512, 4096}) {
    m_zip->ClearArchive();
    // Alignment 0 switches aligning off; 512 and 4096 switch it on with that block size.
    m_zip->SetAlignment(alignment != 0, true, alignment);
    // Neither size is a multiple of a block: 300000 bytes are 585 blocks of 512 and 480 bytes
    // more, so padding mistakes would shift the data.
    const std::string big = PatternBytes(300000, 5), small = PatternBytes(77, 6);
    Add("materials/brick.qmt", small);
    Add("maps/town.bsp", big);
    const std::string zip = Save("packs/writer" + std::to_string(alignment) + ".zip");
    m_fs->ClearSearchPaths();
    ASSERT_TRUE(m_fs->MountZipFile(zip.c_str(), "GAME")) << alignment;
    // The second name differs from the stored one in case and separator, so the lookup has to
    // normalise both.
    for (const auto& [name, data] : {std::pair{"maps/town.bsp", big}, std::pair{"Materials\\Brick.qmt", small}}) {
      FsFileHandle_t file = m_fs->Open(name, "rb", "GAME");
      ASSERT_NE(file, nullptr) << name;
      // Ten bytes more than the entry holds: the read must stop at the entry's end and not run on
      // into whatever follows it in the zip.
      std::string read(data.size() + 10, '\0');
      EXPECT_EQ(m_fs->Read(read.data(), static_cast<int>(read.size()), file), static_cast<int>(data.size()));
      read.resize(data.size());
      EXPECT_EQ(read, data) << name << " " << alignment;
      m_fs->Close(file);
    }
  }
}

TEST_F(ZipExtraction, DirectoriesAndFilesAreCreatedBelowTheDestination) {
  Add("dir/", "");
  Add("empty/", "");
  Add("dir/f.txt", "file in dir");
  // No entry exists for deep/ or deep/er/, so extraction has to make the parents of a file itself.
  Add("deep/er/g.bin", PatternBytes(5000, 2));
  const std::string zip = Save("in/a.zip");
  ASSERT_TRUE(m_baseFs->ExtractZipToDirectory(zip.c_str(), nullptr, Path("out").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(Path("out/dir")));
  EXPECT_EQ(ReadFile(Path("out/dir/f.txt")), "file in dir");
  EXPECT_EQ(ReadFile(Path("out/deep/er/g.bin")), PatternBytes(5000, 2));
}

TEST_F(ZipExtraction, RelativeDestinationsAreBelowTheWritePathOfThePathId) {
  MakeDir("modwrite");
  // The directory is added as mod_write while the extraction names MOD; the relative destination
  // must still end up below it.
  m_fs->InsertSearchPath(Path("modwrite").c_str(), "mod_write", PATH_ADD_TO_TAIL);
  Add("cfg/a.cfg", "a");
  const std::string zip = Save("in/b.zip");
  ASSERT_TRUE(m_baseFs->ExtractZipToDirectory(zip.c_str(), "MOD", "unpacked"));
  EXPECT_EQ(ReadFile(Path("modwrite/unpacked/cfg/a.cfg")), "a");
}

TEST_F(ZipExtraction, EntriesThatWouldLandOutsideTheDestinationAreSkipped) {
  MakeDir("outside");
  MakeDir("out");
  // An entry named through this link has no ".." in it and looks harmless as text; only following
  // the link shows that it leaves the destination.
  std::filesystem::create_directory_symlink(Path("outside"), Path("out/link"));
  // Example: a/../../escaped2.txt enters a, returns to out and then climbs to its parent. The last
  // name does the same with mixed separators.
  const char* hostile[] = {"../escaped.txt", "a/../../escaped2.txt", "../outside/escaped3.txt", "\\rooted.txt",
                           "c:/drive.txt", "link/through-link.txt", "sub/..\\..\\escaped4.txt"};
  for (const char* name : hostile) Add(name, "bad");
  // Path gives an absolute path; its first character is replaced by an explicit slash, so the
  // entry name itself is absolute.
  Add("/" + Path("outside/absolute.txt").substr(1), "bad");
  Add("good/kept.txt", "good");
  const std::string zip = Save("in/hostile.zip");
  CaptureMessages();
  // Skipped entries do not make the call fail, and good/kept.txt, added last, shows that
  // extraction goes on after them.
  ASSERT_TRUE(m_baseFs->ExtractZipToDirectory(zip.c_str(), nullptr, Path("out").c_str()));
  EXPECT_EQ(ReadFile(Path("out/good/kept.txt")), "good");
  for (const char* escaped : {"escaped.txt", "escaped2.txt", "escaped4.txt", "outside/escaped3.txt",
                              "outside/through-link.txt", "outside/absolute.txt", "rooted.txt"})
    EXPECT_FALSE(std::filesystem::exists(Path(escaped))) << escaped;
  EXPECT_FALSE(std::filesystem::exists("/rooted.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(Path("outside")));
  EXPECT_NE(Captured().find("Skipping zip entry '../escaped.txt'"), std::string::npos) << Captured();
  EXPECT_NE(Captured().find("Skipping zip entry 'link/through-link.txt'"), std::string::npos);
}

TEST_F(ZipExtraction, MissingDamagedAndCompressedZipsAreReported) {
  Add("a.txt", "aaaa");
  const std::string zip = Save("in/c.zip");
  std::string bytes = ReadFile(zip);
  // Counted from the end of the file: 54 bytes follow the central record, which is its 46 fixed
  // bytes and the 5 of "a.txt"; the method field starts at offset 10. The data itself stays
  // stored.
  bytes[bytes.size() - 54 - 5 - 46 + 10] = 8;  // the central record's method: deflate
  test_files::WriteFile(Path("in/deflated.zip"), bytes);
  CaptureMessages();
  for (const std::string& path : {Path("in/missing.zip"), Path("in/deflated.zip")}) {
    EXPECT_FALSE(m_baseFs->ExtractZipToDirectory(path.c_str(), nullptr, Path("out").c_str()));
    EXPECT_NE(Captured().find("Bad or missing zip file, failed to open '" + path + "'\n"), std::string::npos);
  }
  // A zip that cannot be opened must be refused before the destination directory is made.
  EXPECT_FALSE(std::filesystem::exists(Path("out")));
}

}  // namespace
