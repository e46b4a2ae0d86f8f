// Key-values loading through the module: files through the search paths,
// "#include" and "#base", the first key name, and the pre-parsed caches.
#include <cstdio>
#include <string>
#include <vector>

#include "keyvalues/keyvalues_test_util.h"
#include "kvcachewriter.h"
#include "module_host.h"
#include "rung0/commandline.h"
#include "rung1/keyvalues.h"

namespace {

// Loads key-values text and pre-parsed caches through the module and compares the resulting trees
// as one-line descriptions. The fixture writes small files under a temporary root and mounts its
// game directory; Load fetches a tree, describes it and frees it. Text and cache can be told apart
// in the results, since the cached copies hold other values and keep numbers as strings. A cache
// takes effect in two steps: SetPreparsedCacheFile registers its path for a type, then
// LoadPackPreloads reads it.
std::string Tree(const KeyValues* root) { return kv_test::DescribeChain(root); }

class KeyValuesLoading : public ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    // The two files differ on purpose: this one has quoted tokens and plain newlines, the next
    // bare tokens and CRLF, so both spellings pass through the parser.
    WriteFile("game/materials/brick.qmt", "\"brick\"\n{\n  \"$basetexture\" \"bricks/red\"\n  \"$scale\" \"1.5\"\n}\n");
    WriteFile("game/materials/stone.qmt", "stone\r\n{ $surface rock }\r\n");
    m_fs->InsertSearchPath(Path("game").c_str(), "GAME", PATH_ADD_TO_TAIL);
  }
  void TearDown() override {
    // The command line is shared by the whole process, so a switch left behind would turn off
    // preloading in later tests. Removing it here also covers a test that stopped early.
    CommandLine_Rung0()->RemoveParm("-fs_nopreloaddata");
    ModuleHost::TearDown();
  }
  std::string Load(const char* name, const char* pathId = "GAME", int type = 0) {
    KeyValues* tree = m_fs->LoadKeyValuesTree(type, name, pathId);
    // A null tree gets its own text, distinct from a node with no keys, which prints as its name
    // followed by {}.
    if (!tree) return "(none)";
    std::string text = Tree(tree);
    // The caller owns the returned tree, so the text is taken before the nodes are deleted.
    tree->DeleteNode();
    return text;
  }
  // Writes a cache of the given files (parsed from their text) at cache.bin.
  std::string WriteCache(const std::vector<std::pair<std::string, std::string>>& files) {
    CKeyValuesCacheWriter writer;
    for (const auto& [name, text] : files) {
      KeyValues* root = KeyValues::Create("cached");
      root->ParseText(name.c_str(), text.c_str(), nullptr, nullptr);
      EXPECT_TRUE(writer.AddFile(name, root));
      root->DeleteNode();
    }
    const std::vector<uint8_t> bytes = writer.Build();
    WriteFile("cache.bin", std::string(bytes.begin(), bytes.end()));
    return Path("cache.bin");
  }
};

TEST_F(KeyValuesLoading, TreesLoadThroughTheSearchPaths) {
  EXPECT_EQ(Load("materials/brick.qmt"), R"(brick{$basetexture:s"bricks/red" $scale:f1.5})");
  EXPECT_EQ(Load("Materials\\Stone.qmt", nullptr), R"(stone{$surface:s"rock"})");

  // A missing file still gives a node, named by the file.
  EXPECT_EQ(Load("materials/missing.qmt"), "materials/missing.qmt{}");
  // The same node is used for a failed load and then a good one, which shows that a failure leaves
  // it usable. Its name changes from target to brick, the file's first key.
  KeyValues* node = KeyValues::Create("target");
  EXPECT_FALSE(m_fs->FillKeyValues(node, 0, "materials/missing.qmt", "GAME"));
  EXPECT_TRUE(m_fs->FillKeyValues(node, 0, "//GAME/materials/brick.qmt", nullptr));
  EXPECT_EQ(Tree(node), R"(brick{$basetexture:s"bricks/red" $scale:f1.5})");
  node->DeleteNode();
}

TEST_F(KeyValuesLoading, IncludesFollowAndBasesFillOnlyMissingKeys) {
  WriteFile("game/scripts/main.txt",
            "#base \"base.txt\"\n#include \"extra.txt\"\n"
            "main { own 1 shared { x 1 } }\n");
  WriteFile("game/scripts/base.txt", "base { own 2 inherited 3 shared { x 2 y 2 } }\n");
  WriteFile("game/scripts/extra.txt", "extra { e 1 }\n");
  // The base's top-level keys merge into main whatever the base's root is called: own stays 1,
  // shared keeps x 1 and gains y 2, and inherited is added. The include instead becomes a sibling
  // root after main.
  EXPECT_EQ(Load("scripts/main.txt"), "main{own:i1 shared{x:i1 y:i2} inherited:i3} ; extra{e:i1}");

  CaptureMessages();
  WriteFile("game/scripts/holes.txt", "#include \"nothing.txt\" holes { }\n");
  EXPECT_EQ(Load("scripts/holes.txt"), "holes{}");
  EXPECT_NE(Captured().find("KeyValues::ParseIncludedKeys: Couldn't load included keyvalue file "
                            "scripts/nothing.txt\n"),
            std::string::npos);
}

TEST_F(KeyValuesLoading, IncludeCyclesStopWithAnError) {
  WriteFile("game/loops/self.txt", "#include \"self.txt\"\nself { a 1 }\n");
  WriteFile("game/loops/a.txt", "#include \"b.txt\"\na { a 1 }\n");
  WriteFile("game/loops/b.txt", "#base \"a.txt\"\nb { b 1 }\n");
  CaptureMessages();
  EXPECT_EQ(Load("loops/self.txt"), "self{a:i1}");
  EXPECT_NE(Captured().find("KeyValues Error: #include or #base of loops/self.txt loops back to a file being "
                            "loaded in file loops/self.txt\n"),
            std::string::npos)
      << Captured();
  // Loading a.txt includes b.txt, whose base leads back to a.txt. Just that last step is refused,
  // so both roots survive, and the message names b.txt as the file holding the directive.
  EXPECT_EQ(Load("loops/a.txt"), "a{a:i1} ; b{b:i1}");
  EXPECT_NE(Captured().find("#include or #base of loops/a.txt loops back to a file being loaded in file "
                            "loops/b.txt\n"),
            std::string::npos)
      << Captured();
}

TEST_F(KeyValuesLoading, FirstKeyNameFromTheFirstLine) {
  WriteFile("game/materials/basic.qmt", "\"basic\"\n{ }\n");
  WriteFile("game/materials/crlf.qmt", "\"windows\"\r\n{ }\r\n");
  const struct {
    const char* name;
    bool found;
    const char* first;
  } cases[] = {{"materials/basic.qmt", true, "basic"},
               {"materials/crlf.qmt", true, "windows"},
               {"materials/stone.qmt", true, "stone"},
               {"//GAME/materials/basic.qmt", true, "basic"},
               {"materials/missing.qmt", false, ""}};
  for (const auto& c : cases) {
    // Starting from junk shows that a missing file clears the buffer instead of leaving old text
    // in it.
    char first[64] = "junk";
    const char* pathId = c.name[0] == '/' ? nullptr : "GAME";  // a prefixed name carries its own
    EXPECT_EQ(m_fs->ReadFirstKeyName(0, c.name, pathId, first, sizeof(first)), c.found) << c.name;
    EXPECT_STREQ(first, c.first) << c.name;
  }
  // Four bytes hold three characters and the terminator, so basic is cut to bas and the call still
  // succeeds.
  char small[4];
  EXPECT_TRUE(m_fs->ReadFirstKeyName(0, "materials/basic.qmt", "GAME", small, sizeof(small)));
  EXPECT_STREQ(small, "bas");
}

TEST_F(KeyValuesLoading, CachedFilesLoadWithoutTheirText) {
  const std::string cache = WriteCache({
      {"materials/brick.qmt", "\"brick\" { \"$basetexture\" \"bricks/cached\" proxies { sine { rate 2 } } }"},
      {"scripts/two.txt", "one { a 1 } two { b \"x\" }"},
  });
  EXPECT_NE(m_fs->SetPreparsedCacheFile(1, cache.c_str()), 0u);
  EXPECT_EQ(m_fs->SetPreparsedCacheFile(3, cache.c_str()), 0u);  // three types only
  m_fs->LoadPackPreloads();

  // Served from the cache: the text on disk differs, and every value is a string.
  // The new node takes the name of the file's first key.
  EXPECT_EQ(Load("materials/brick.qmt", "GAME", 1), R"(brick{$basetexture:s"bricks/cached" proxies{sine{rate:s"2"}}})");
  EXPECT_EQ(Load("Materials\\Brick.qmt", "GAME", 1),
            R"(brick{$basetexture:s"bricks/cached" proxies{sine{rate:s"2"}}})");
  EXPECT_EQ(Load("scripts/two.txt", "GAME", 1), R"(one{a:s"1"} ; two{b:s"x"})");
  KeyValues* node = KeyValues::Create("host");
  EXPECT_TRUE(m_fs->FillKeyValues(node, 1, "//GAME/materials/brick.qmt", nullptr));
  EXPECT_EQ(Tree(node), R"(brick{$basetexture:s"bricks/cached" proxies{sine{rate:s"2"}}})");
  node->DeleteNode();
  char first[32];
  EXPECT_TRUE(m_fs->ReadFirstKeyName(1, "scripts/two.txt", "GAME", first, sizeof(first)));
  EXPECT_STREQ(first, "one");

  // Other types and names not in the cache read the files.
  EXPECT_EQ(Load("materials/brick.qmt", "GAME", 0), R"(brick{$basetexture:s"bricks/red" $scale:f1.5})");
  EXPECT_EQ(Load("materials/stone.qmt", "GAME", 1), R"(stone{$surface:s"rock"})");

  // Freeing the preloads drops the cached trees, and the same request then reads the text again.
  m_fs->FreePackPreloads();
  EXPECT_EQ(Load("materials/brick.qmt", "GAME", 1), R"(brick{$basetexture:s"bricks/red" $scale:f1.5})");

  // The cache path is still registered here, so the result shows that the switch alone keeps
  // LoadPackPreloads from using it.
  CommandLine_Rung0()->AppendParm("-fs_nopreloaddata", nullptr);
  m_fs->LoadPackPreloads();
  EXPECT_EQ(Load("materials/brick.qmt", "GAME", 1), R"(brick{$basetexture:s"bricks/red" $scale:f1.5})");
}

TEST_F(KeyValuesLoading, DamagedCacheFilesAreRefusedByName) {
  const std::string cache = WriteCache({{"materials/brick.qmt", "brick { a 1 b { c 2 } }"}});
  const std::string good = [&] {
    FILE* f = fopen(cache.c_str(), "rb");
    // The buffer caps the copy at 4096 bytes and resize then trims it to what was read. A larger
    // test cache would be cut short here and the good copy would be damaged too.
    std::string bytes(4096, '\0');
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    return bytes;
  }();
  m_fs->SetPreparsedCacheFile(0, cache.c_str());
  // Each call works on a fresh copy of good, so a case carries one change and no damage from the
  // case before.
  auto withByte = [&](size_t offset, char value) {
    std::string bytes = good;
    bytes[offset] = value;
    return bytes;
  };
  // The three header fields take four bytes each, which puts the magic at 0, the version at 4, the
  // count at 8 and the first string offset at 12.
  const size_t strings = 12;  // the string offsets follow the magic, the version and the count
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"bad magic", withByte(0, 'X')},
      {"unknown version", withByte(4, 2)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"string count past the end", withByte(8, 0x7F)},
      {"string offset outside the pool", withByte(strings, 0x7F)},
      {"cut inside the strings", good.substr(0, 40)},
  };
  for (const auto& c : cases) {
    WriteFile("cache.bin", c.bytes);
    CaptureMessages();
    // The path registered above stays in force, so rewriting cache.bin and loading again is enough
    // to try the next case.
    m_fs->LoadPackPreloads();
    EXPECT_NE(Captured().find("KeyValues cache " + InternalDir(m_root) + "cache.bin is not used: "),
              std::string::npos)
        << c.label << ": " << Captured();
    // A refused cache must not make the load fail: the text on disk answers instead, recognisable
    // by keys the cache does not have.
    EXPECT_EQ(Load("materials/brick.qmt"), R"(brick{$basetexture:s"bricks/red" $scale:f1.5})") << c.label;
  }
  // The undamaged bytes go last to show that the path and type were right all along, so the
  // refusals came from the damage.
  WriteFile("cache.bin", good);
  m_fs->LoadPackPreloads();
  EXPECT_EQ(Load("materials/brick.qmt"), R"(brick{a:s"1" b{c:s"2"}})");
}

}  // namespace
