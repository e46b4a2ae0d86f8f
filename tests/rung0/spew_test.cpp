#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rung0/dbg.h"

namespace {

struct Captured {
  SpewKind kind;
  std::string text;
};
std::vector<Captured> g_captured;

void Capture(SpewKind kind, const char*, int, const char* text) { g_captured.push_back({kind, text}); }

TEST(Spew, EveryOutputReachesTheHookWithItsKind) {
  g_captured.clear();
  SpewOutputFunc_t old = SpewSetOutput(&Capture);
  Msg("a%d\n", 1);
  Warning("b%s\n", "2");
  DevMsg("c\n");
  DevWarning("d\n");
  DMsg("chan", 3, "e\n");
  Plat_DebugString("f\n");
  SpewSetOutput(old);
  ASSERT_EQ(g_captured.size(), 6u);
  EXPECT_EQ(g_captured[0].kind, SpewKind::Msg);
  EXPECT_EQ(g_captured[0].text, "a1\n");
  EXPECT_EQ(g_captured[1].kind, SpewKind::Warning);
  EXPECT_EQ(g_captured[1].text, "b2\n");
  EXPECT_EQ(g_captured[2].kind, SpewKind::DevMsg);
  EXPECT_EQ(g_captured[3].kind, SpewKind::DevWarning);
  EXPECT_EQ(g_captured[4].kind, SpewKind::DMsg);
  EXPECT_EQ(g_captured[5].kind, SpewKind::DebugString);
  EXPECT_EQ(g_captured[5].text, "f\n");
}

}  // namespace
