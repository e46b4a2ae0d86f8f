/*
 * Checks how a command line is split into parameters, searched, changed and joined again. The
 * tests share one object for the process, so each begins by refilling it with CreateCmdLine, from
 * text or from an argument array. The first parameter counts as the program; later ones are found
 * as switches, and the parameter after a switch can serve as its value.
 */
#include <gtest/gtest.h>

#include <string>

#include "rung0/commandline.h"

namespace {

// The process command line is one shared object: each test sets it up whole.
class CommandLine : public ::testing::Test {
 protected:
  ICommandLine* cl = CommandLine_Rung0();
};

TEST_F(CommandLine, TextSplitsAtBlanksAndQuotesGroup) {
  cl->CreateCmdLine("host.exe  -game \"my mod\" +map town\t-x \"\" -path \"a\"b");
  const char* expected[] = {"host.exe", "-game", "my mod", "+map", "town", "-x", "", "-path", "ab"};
  ASSERT_EQ(cl->ParmCount(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_STREQ(cl->GetParm(i), expected[i]) << i;
  EXPECT_STREQ(cl->GetParm(9), "");
  EXPECT_STREQ(cl->GetParm(-1), "");
  // The joined text carries no quotes: the empty parameter shows as two blanks in a row, and
  // splitting this text again would not give the same nine parameters.
  EXPECT_STREQ(cl->GetCmdLine(), "host.exe -game my mod +map town -x  -path ab");
  EXPECT_STREQ(Plat_GetCommandLine(), cl->GetCmdLine());
}

TEST_F(CommandLine, FindParmComparesWithoutCaseAndSkipsTheProgram) {
  cl->CreateCmdLine("-noasync -NoAsync -Fs_Log +map");
  // Index 0 holds a matching text too, but it is the program's place and is not searched. This
  // also lets 0 stand for not found.
  EXPECT_EQ(cl->FindParm("-noasync"), 1);  // the first switch after the program
  EXPECT_EQ(cl->FindParm("-FS_LOG"), 2);
  EXPECT_EQ(cl->FindParm("+MAP"), 3);
  // Only whole names match; -fs is just the beginning of -Fs_Log.
  EXPECT_EQ(cl->FindParm("-fs"), 0);
  EXPECT_EQ(cl->FindParm(nullptr), 0);
}

TEST_F(CommandLine, ParmValueFallsBackToTheDefault) {
  cl->CreateCmdLine("host -fs_target out -fs_log -threads 4 +map -neg -5 -last");
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"-fs_target", "out"}, {"-FS_TARGET", "out"}, {"-fs_log", "dflt"},  // followed by a switch
      {"-threads", "4"},     {"+map", "dflt"},      {"-neg", "dflt"},     // "-5" reads as a switch
      {"-last", "dflt"},     {"-absent", "dflt"},
  };
  for (const Case& c : cases) EXPECT_STREQ(cl->ParmValue(c.name, "dflt"), c.expected) << c.name;
  EXPECT_EQ(cl->ParmValue("-absent"), nullptr);
  EXPECT_EQ(cl->ParmValue("-threads", 9), 4);
  EXPECT_EQ(cl->ParmValue("-fs_log", 9), 9);
  EXPECT_EQ(cl->ParmValue("-absent", 9), 9);
}

TEST_F(CommandLine, RemoveParmTakesTheSwitchAndItsValue) {
  cl->CreateCmdLine("host -a 1 -b -a 2 -c 3");
  // Removes both occurrences with their values 1 and 2. The switch -b has another switch after it,
  // so its removal below takes nothing else.
  cl->RemoveParm("-A");
  EXPECT_STREQ(cl->GetCmdLine(), "host -b -c 3");
  cl->RemoveParm("-b");
  EXPECT_STREQ(cl->GetCmdLine(), "host -c 3");
  cl->RemoveParm("-missing");
  EXPECT_STREQ(cl->GetCmdLine(), "host -c 3");
}

TEST_F(CommandLine, AppendParmAddsASwitchWithOrWithoutAValue) {
  cl->CreateCmdLine("host");
  cl->AppendParm("-fs_log", nullptr);
  cl->AppendParm("-game", "hl");
  EXPECT_STREQ(cl->GetCmdLine(), "host -fs_log -game hl");
  EXPECT_EQ(cl->FindParm("-fs_log"), 1);
  EXPECT_STREQ(cl->ParmValue("-game", ""), "hl");
  cl->CreateCmdLine("");
  EXPECT_EQ(cl->ParmCount(), 0);
  cl->AppendParm("-x", nullptr);
  EXPECT_EQ(cl->FindParm("-x"), 1);  // an empty program name is put first
}

TEST_F(CommandLine, ArgvIsTakenAsGiven) {
  const char* argv[] = {"host", "-path", "with space", "-x"};
  cl->CreateCmdLine(4, argv);
  EXPECT_EQ(cl->ParmCount(), 4);
  EXPECT_STREQ(cl->ParmValue("-path", nullptr), "with space");
  EXPECT_EQ(cl->FindParm("-x"), 3);
}

}  // namespace
