// Content from outside through the public interface: damaged packed stores are
// refused with a warning and the host goes on; a path is a map or a store only
// when its name ends in the extension.
#include <string>

#include "module_host.h"

namespace {

std::string Le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Le32(unsigned v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// A headerless store (the whole directory file is its tree) holding a.txt, whose
// bytes are all preload bytes.
std::string HeaderlessStore(const std::string& contents) {
  std::string tree("txt\0 \0a\0", 8);
  tree += Le32(0) + Le16(static_cast<unsigned>(contents.size()));
  tree += Le16(0x7FFF) + Le32(0) + Le32(0) + Le16(0xFFFF) + contents;
  tree += std::string(3, '\0');  // ends the file, directory and extension lists
  return tree;
}

// A version-2 store whose header claims a tree longer than the file.
std::string TruncatedStore() {
  const std::string tree = HeaderlessStore("abc");
  const std::string header = Le32(0x55AA1234) + Le32(2) + Le32(static_cast<unsigned>(tree.size())) + Le32(0) +
                             Le32(0) + Le32(0) + Le32(0);
  return header + tree.substr(0, tree.size() / 2);
}

class DamagedContentTest : public ModuleHost {
 protected:
  // An absolute path with the module's '\\' separators, case kept.
  static std::string Internal(std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }
  std::string Paths() {
    char buffer[4096];
    m_fs->BuildSearchPathString(nullptr, true, buffer, sizeof(buffer));
    return buffer;
  }
  std::string ReadAll(const char* name) {
    FsFileHandle_t f = m_fs->Open(name, "rb", nullptr);
    if (!f) return "<not found>";
    char buffer[256];
    const int n = m_fs->Read(buffer, sizeof(buffer), f);
    m_fs->Close(f);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_F(DamagedContentTest, TruncatedStoreIsRefusedWithAWarningAndTheHostGoesOn) {
  WriteFile("bad_dir.qpk", TruncatedStore());
  WriteFile("loose/a.txt", "loose");
  CaptureMessages();
  m_fs->InsertSearchPath(Path("bad_dir.qpk").c_str(), "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(Paths(), "");
  const std::string warning = Captured();
  EXPECT_NE(warning.find("Refused packed store " + Internal(Path("bad_dir.qpk")) + ": failed to read"),
            std::string::npos)
      << warning;
  m_fs->InsertSearchPath(Path("loose").c_str(), "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(ReadAll("a.txt"), "loose");
}

TEST_F(DamagedContentTest, ExtensionsCountOnlyAtTheEndOfTheName) {
  WriteFile("store_dir.qpk", HeaderlessStore("from the store"));
  WriteFile("assets.qpk.d/b.txt", "from assets.qpk.d");
  WriteFile("maps.bsp.d/c.txt", "from maps.bsp.d");
  // A trailing separator after the extension still names the store.
  m_fs->InsertSearchPath((Path("store_dir.qpk") + "/").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("assets.qpk.d").c_str(), "GAME", PATH_ADD_TO_TAIL);
  m_fs->InsertSearchPath(Path("maps.bsp.d").c_str(), "GAME", PATH_ADD_TO_TAIL);
  EXPECT_EQ(ReadAll("a.txt"), "from the store");
  EXPECT_EQ(ReadAll("b.txt"), "from assets.qpk.d");
  EXPECT_EQ(ReadAll("c.txt"), "from maps.bsp.d");
  // A store is listed by its full path (case kept).
  EXPECT_EQ(Paths(), Internal(Path("store.qpk")) + ";" + InternalDir(Path("assets.qpk.d")) + ";" + InternalDir(Path("maps.bsp.d")));
  EXPECT_TRUE(m_fs->DropSearchPath(Path("maps.bsp.d").c_str(), "GAME"));
}

}  // namespace
