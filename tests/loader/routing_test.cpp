// Map-load names sorted into the per-type lists, their order, and the pruning of
// base materials a map brings specialised variants of.
#include <string>
#include <vector>

#include "loader_test_util.h"

using namespace loader_test;

namespace {

// Routes file names into the loader and checks what its per-type lists hold, then lets the
// creation passes hand those lists to test preloaders and checks which names arrive. Routed names
// pile up in the lists until a new load starts or the passes consume them, so each fixture test
// begins by finishing an empty load. The ranking test at the end needs no loader object, since it
// calls a static function on plain paths.
class LoaderRouting : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    // A load with nothing in it resets the lists.
    m_loader.StartLoad("", nullptr, nullptr, nullptr);
    EXPECT_TRUE(ServiceUntilDone());
  }
};

TEST_F(LoaderRouting, NamesAreListedUnderTheirTypeWithoutTheirPrefix) {
  // A material, sound or model loses its leading type directory and nothing more, so props\y.MDL
  // keeps props\. Static prop lighting loses its whole directory, and it needs the sp_ prefix with
  // no _hdr_ in the name: sp_hd_12 is listed, sp_1_hdr_2 is not.
  const struct {
    const char* name;
    int type;  // -1: not listed
    const char* listed;
  } cases[] = {
      {"materials\\brick.qmt", RESOURCEPRELOAD_MATERIAL, "brick.qmt"},
      {"sound\\a.WAV", RESOURCEPRELOAD_SOUND, "a.wav"},
      {"models\\x.mdl", RESOURCEPRELOAD_MODEL, "x.mdl"},
      {"props\\y.MDL", RESOURCEPRELOAD_MODEL, "props\\y.mdl"},
      {"materials\\maps\\town\\c_1_2_3.qtf", RESOURCEPRELOAD_CUBEMAP, "maps\\town\\c_1_2_3.qtf"},
      {"materials\\sky\\c.qtf", -1, nullptr},
      {"materials\\maps\\town\\c.hdr.qtf", -1, nullptr},
      {"maps\\town\\sp_12.qhv", RESOURCEPRELOAD_STATICPROPLIGHTING, "sp_12.qhv"},
      {"maps\\town\\sp_hdr_12.qhv", -1, nullptr},
      {"maps\\town\\sp_hd_12.QHV", RESOURCEPRELOAD_STATICPROPLIGHTING, "sp_hd_12.qhv"},
      {"maps\\town\\sp_1_hdr_2.qhv", -1, nullptr},
      {"maps\\town\\light.qhv", -1, nullptr},
      {"maps\\town.bsp", -1, nullptr},
      {"scripts\\noext", -1, nullptr},
      {"dir.d\\file", -1, nullptr},
      {"trailing.", -1, nullptr},
  };
  for (const auto& c : cases) {
    m_loader.RouteName(c.name);
    for (int type = 0; type < RESOURCEPRELOAD_COUNT; ++type) {
      const std::vector<std::string> names = m_loader.ListedNames(type);
      // A type of -1 matches no pass of this loop, so an unlisted name must leave every list
      // empty, and its null listed string is never turned into a std::string.
      if (type == c.type) {
        EXPECT_EQ(names, std::vector<std::string>{c.listed}) << c.name;
      } else {
        EXPECT_TRUE(names.empty()) << c.name << " in type " << type;
      }
    }
    m_loader.StartLoad("", nullptr, nullptr, nullptr);  // empties the lists again
    ASSERT_TRUE(ServiceUntilDone());
  }
}

TEST_F(LoaderRouting, MaterialsOfTheMapComeFirstAndOtherTypesKeepTheirHandleOrder) {
  for (const char* name : {"materials\\zeta.qmt", "materials\\maps\\town\\b_1_1_1.qmt", "materials\\Alpha.qmt",
                           "materials\\maps\\town\\a_1_1_1.qmt"})
    m_loader.RouteName(name);
  EXPECT_EQ(m_loader.ListedNames(RESOURCEPRELOAD_MATERIAL),
            (std::vector<std::string>{"maps\\town\\a_1_1_1.qmt", "maps\\town\\b_1_1_1.qmt", "alpha.qmt", "zeta.qmt"}));
  for (const char* name : {"sound\\z.wav", "sound\\a.wav", "sound\\m.wav"}) m_loader.RouteName(name);
  EXPECT_EQ(m_loader.ListedNames(RESOURCEPRELOAD_SOUND), (std::vector<std::string>{"z.wav", "a.wav", "m.wav"}));
}

// A variant is the base name plus three numbers: brick_1_2_3 reduces to brick, so brick.qmt is
// dropped. odd_1_2 has just two numbers, so odd.qmt is still created. The passes also empty the
// list.
TEST_F(LoaderRouting, ABaseMaterialTheMapSpecialisesIsNotCreated) {
  CTestPreload materials;
  m_loader.SetTypePreloader(RESOURCEPRELOAD_MATERIAL, &materials);
  for (const char* name : {"materials\\maps\\town\\brick_1_2_3.qmt", "materials\\maps\\town\\brick_4_5_6.qmt",
                           "materials\\brick.qmt", "materials\\stone.qmt", "materials\\maps\\town\\odd_1_2.qmt",
                           "materials\\odd.qmt"})
    m_loader.RouteName(name);
  m_loader.RunCreationPasses();
  EXPECT_EQ(materials.names, (std::vector<std::string>{"maps\\town\\brick_1_2_3.qmt", "maps\\town\\brick_4_5_6.qmt",
                                                       "maps\\town\\odd_1_2.qmt", "odd.qmt", "stone.qmt"}));
  EXPECT_TRUE(m_loader.ListedNames(RESOURCEPRELOAD_MATERIAL).empty());
}

// The preloader refuses b.wav, yet three names are recorded, so a refusal does not keep c.wav from
// its turn.
TEST_F(LoaderRouting, AFailedCreationWarnsAndThePassGoesOn) {
  zip_test::SpewCapture spew;
  CTestPreload sounds([](const char* name) { return std::string(name) != "b.wav"; });
  m_loader.SetTypePreloader(RESOURCEPRELOAD_SOUND, &sounds);
  for (const char* name : {"sound\\a.wav", "sound\\b.wav", "sound\\c.wav"}) m_loader.RouteName(name);
  m_loader.RunCreationPasses();
  EXPECT_EQ(sounds.names.size(), 3u);
  EXPECT_EQ(spew.Text(SpewKind::Warning), "QueuedLoader: Failed to create resource b.wav\n");
}

TEST(LoaderLocation, RanksPutTheMapFirstThenContentPackages) {
  EXPECT_EQ(CQueuedLoader::LocationRank("\\game\\maps\\town.bsp"), 0);
  EXPECT_EQ(CQueuedLoader::LocationRank("\\game\\maps\\graphs\\town.ain"), 1);
  EXPECT_EQ(CQueuedLoader::LocationRank("\\game\\content\\maps.zip\\x"), 2);
  EXPECT_EQ(CQueuedLoader::LocationRank("\\game\\Content\\Misc.zip\\x"), 7);
  EXPECT_EQ(CQueuedLoader::LocationRank("\\game\\materials\\x.qmt"), 8);
  // Anywhere in the path, in either order; of two packages the first listed wins.
  const struct {
    // The maps directory is tested before the packages, so sound.zip\maps\a ranks 0, and graphs
    // counts only together with maps. Package names match as prefixes, which gives models.zipper
    // the rank of models.zip. Matching ignores case but needs backslashes, so /game/maps/town.bsp
    // falls through to 8.
    const char* path;
    int rank;
  } cases[] = {
      {"\\graphs\\x\\MAPS\\a.ain", 1},
      {"\\game\\content\\sound.zip\\maps\\a", 0},
      {"\\game\\content\\misc.zip\\content\\sound.zip\\a", 5},
      {"\\game\\content\\models.zipper\\a", 4},
      {"\\game\\graphs\\a.ain", 8},
      {"\\game\\mapsx\\content\\a", 8},
      {"/game/maps/town.bsp", 8},
      {"\\maps\\", 0},
      {"", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(CQueuedLoader::LocationRank(c.path), c.rank) << c.path;
}

}  // namespace
