/*
 * Checks where the output functions deliver their text and what a fatal error does. Output passes
 * through one installed hook, which tests replace with a capturing function and then put back;
 * since the hook is a plain function pointer, the captures are kept in globals. Error ends the
 * process, so it is tested in child processes, with and without an installed handler.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rung0/dbg.h"

namespace {

struct Captured {
  SpewKind kind;
  std::string text;
};
std::vector<Captured> g_captured;

// Storing the text as a std::string copies it, so the capture doesn't depend on how long the
// caller's buffer lives.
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
  // Put back before the checks, so that a failed ASSERT can't leave the capturing hook in place
  // for later tests.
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

namespace {

struct Channel {
  std::string channel;
  int level;
  std::string text;
};
std::vector<Channel> g_channels;

void CaptureChannel(SpewKind, const char* channel, int level, const char* text) {
  // A std::string can't be built from a null pointer, so a missing channel is recorded as a marker
  // that the test can compare.
  g_channels.push_back({channel ? channel : "(null)", level, text});
}

TEST(Spew, DMsgCarriesItsChannelAndLevelAndLongTextsArriveWhole) {
  g_channels.clear();
  SpewOutputFunc_t old = SpewSetOutput(&CaptureChannel);
  EXPECT_EQ(SpewGetOutput(), &CaptureChannel);
  std::string big(5000, 'x');
  DMsg("crypto", 2, "k=%d\n", 9);
  // The result is 5003 characters long and has to reach the hook in a single call, uncut.
  Msg("%s|%d", big.c_str(), 42);
  Warning("%s", "");
  EXPECT_EQ(SpewSetOutput(nullptr), &CaptureChannel);  // null restores the default
  SpewSetOutput(old);
  ASSERT_EQ(g_channels.size(), 3u);
  EXPECT_EQ(g_channels[0].channel, "crypto");
  EXPECT_EQ(g_channels[0].level, 2);
  EXPECT_EQ(g_channels[0].text, "k=9\n");
  EXPECT_EQ(g_channels[1].channel, "(null)");
  EXPECT_EQ(g_channels[1].level, 0);
  EXPECT_EQ(g_channels[1].text, big + "|42");
  EXPECT_EQ(g_channels[2].text, "");
}

void ExitWithText(const char* text) {
  fprintf(stderr, "handler got <%s>\n", text);
  fflush(stderr);
  // Ends the child at once without flushing stdio, which is why the text is flushed first. The
  // test looks for the exit code 3.
  _exit(3);
}

void ReturnFromHandler(const char* text) {
  fprintf(stderr, "returning from <%s>\n", text);
  fflush(stderr);
}

class SpewDeathTest : public ::testing::Test {
 protected:
  // This style starts the test program again for the child instead of only forking, so threads in
  // the parent do not disturb it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SpewDeathTest, ErrorAbortsWithItsText) {
  // The expected text is a regular expression, so its dot and parentheses are escaped.
  EXPECT_DEATH(Error("Corrupt directory %s (%d)\n", "pak01_dir.qpk", 7), "Corrupt directory pak01_dir\\.qpk \\(7\\)");
}

TEST_F(SpewDeathTest, AnInstalledHandlerReceivesTheFormattedText) {
  EXPECT_EXIT(
      {
        SetFatalErrorHandler(&ExitWithText);
        Error("slot table full: %d of %d", 256, 256);
      },
      ::testing::ExitedWithCode(3), "handler got <slot table full: 256 of 256>");
}

TEST_F(SpewDeathTest, AHandlerThatReturnsIsFollowedByAbort) {
  EXPECT_DEATH(
      {
        SetFatalErrorHandler(&ReturnFromHandler);
        Error("no way back");
      },
      "returning from <no way back>");
}

TEST(Spew, SetFatalErrorHandlerReturnsThePreviousHandler) {
  FatalErrorFunc_t original = SetFatalErrorHandler(&ExitWithText);
  EXPECT_NE(original, nullptr);
  EXPECT_EQ(SetFatalErrorHandler(nullptr), &ExitWithText);  // null restores the default
  // Expects the handler found at the start to be the default, which the null above has just
  // restored.
  EXPECT_EQ(SetFatalErrorHandler(original), original);
}

}  // namespace
