// Console commands and their argument object.
#include "convar_test_support.h"

namespace {

// Command lines are split into arguments, and commands then pass those arguments to their
// callbacks or ask for completions. The first tests check the argument object alone: quoting,
// limits and building from an array. The rest run ConCommand objects whose callbacks append to
// g_calls, a shared log that the fixture clears before each test, so the order and form of the
// calls can be compared. Stub completion functions return a normal, an oversized and a negative
// count to show how the results reach the list.
TEST(CCommandTest, TokenizesArguments) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
    const char* argS;
  };
  const Case cases[] = {
      {"cmd", {"cmd"}, ""},
      {"  cmd   a  b ", {"cmd", "a", "b"}, "a  b "},
      {"cmd \"two words\" x", {"cmd", "two words", "x"}, "\"two words\" x"},
      {"cmd \"\"", {"cmd", ""}, "\"\""},
      {"cmd \"open quote", {"cmd", "open quote"}, "\"open quote"},
      {"\"ab\"cd", {"ab", "cd"}, "cd"},
      {"a\tb\nc", {"a", "b", "c"}, "b\nc"},
      {"", {}, ""},
      {"   ", {}, ""},
  };
  for (const Case& c : cases) {
    CCommand args;
    EXPECT_TRUE(args.Tokenize(c.line)) << c.line;
    ASSERT_EQ(args.ArgC(), static_cast<int>(c.args.size())) << c.line;
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(args[static_cast<int>(i)], c.args[i]) << c.line;
    EXPECT_STREQ(args.ArgS(), c.argS) << c.line;
    EXPECT_STREQ(args.Arg(static_cast<int>(c.args.size())), "");
    EXPECT_STREQ(args.Arg(-1), "");
  }
}

TEST(CCommandTest, RefusesOverlongLinesAndDropsExtraArguments) {
  CCommand args;
  EXPECT_FALSE(args.Tokenize(nullptr));
  EXPECT_EQ(args.ArgC(), 0);
  // Exactly COMMAND_MAX_LENGTH characters is one too many, since the terminator needs a place as
  // well.
  std::string line(CCommand::COMMAND_MAX_LENGTH, 'x');
  EXPECT_FALSE(args.Tokenize(line.c_str()));
  EXPECT_EQ(args.ArgC(), 0);
  line.pop_back();  // 511 characters fit
  EXPECT_TRUE(args.Tokenize(line.c_str()));
  EXPECT_EQ(args.ArgC(), 1);

  std::string many;
  // The line has 200 characters, well within the length limit, so only the argument limit applies.
  // Extra arguments are dropped and the call still succeeds.
  for (int i = 0; i < 100; ++i) many += "a ";
  EXPECT_TRUE(args.Tokenize(many.c_str()));
  EXPECT_EQ(args.ArgC(), CCommand::COMMAND_MAX_ARGC);
}

TEST(CCommandTest, BuildsFromAnArgumentArray) {
  const char* argv[] = {"cmd", "one", "two"};
  CCommand args(3, argv);
  ASSERT_EQ(args.ArgC(), 3);
  EXPECT_STREQ(args[2], "two");
  // The joined text leaves out the first element, while CommandString keeps it.
  EXPECT_STREQ(args.ArgS(), "one two");
  EXPECT_STREQ(args.CommandString(), "cmd one two");
  CCommand none(0, nullptr);
  EXPECT_EQ(none.ArgC(), 0);
  EXPECT_EQ(none.ArgV(), nullptr);
}

std::vector<std::string> g_calls;
// The prefix records which callback form ran, so one log can tell them apart.
void WithArgs(const CCommand& args) { g_calls.push_back(std::string("args:") + args.ArgS()); }
void WithoutArgs() { g_calls.push_back("void"); }

struct ObjectCallback final : ICommandCallback, ICommandCompletionCallback {
  // Index 0 is the command name, so "cmd first second" logs "object:first".
  void CommandCallback(const CCommand& args) override { g_calls.push_back(std::string("object:") + args[1]); }
  int CommandCompletionCallback(const char* partial, ICommandCompletionList& commands) override {
    commands.AddCompletion((std::string(partial) + "!").c_str());
    return 1;
  }
};

// Fills fixed-size rows and returns how many are valid. snprintf cuts a long partial to fit and
// still terminates the row.
int CompleteThree(const char* partial,
                  char commands[COMMAND_COMPLETION_MAXITEMS][COMMAND_COMPLETION_ITEM_LENGTH]) {
  for (int i = 0; i < 3; ++i) snprintf(commands[i], COMMAND_COMPLETION_ITEM_LENGTH, "%s%d", partial, i);
  return 3;
}
// Claims far more rows than it was given and leaves the first without a terminator, so the caller
// must bound both the count and the length of each row.
int CompleteTooMany(const char*, char commands[COMMAND_COMPLETION_MAXITEMS][COMMAND_COMPLETION_ITEM_LENGTH]) {
  memset(commands[0], 'z', COMMAND_COMPLETION_ITEM_LENGTH);  // no terminator
  return 1000;
}
int CompleteFails(const char*, char[COMMAND_COMPLETION_MAXITEMS][COMMAND_COMPLETION_ITEM_LENGTH]) {
  return -2;
}

class ConCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DisconnectHostServices();
    g_calls.clear();
  }
};

TEST_F(ConCommandTest, ExecutesEachCallbackForm) {
  ObjectCallback object;
  ConCommand withArgs("test_cmd_args", WithArgs, "help", FCVAR_UNREGISTERED);
  ConCommand withoutArgs("test_cmd_void", WithoutArgs, nullptr, FCVAR_UNREGISTERED);
  // The cast picks the constructor overload. For the null callback below it is needed because a
  // bare nullptr would fit more than one pointer type.
  ConCommand withObject("test_cmd_object", static_cast<ICommandCallback*>(&object), "", FCVAR_UNREGISTERED);
  ConCommand none("test_cmd_none", static_cast<FnCommandCallback_t>(nullptr), "", FCVAR_UNREGISTERED);

  CCommand args("cmd first second");
  withArgs.Execute(args);
  withoutArgs.Execute(args);
  withObject.Execute(args);
  // A command without a callback runs as a no-op, which is why the log holds three entries after
  // four calls.
  none.Execute(args);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"args:first second", "void", "object:first"}));

  EXPECT_TRUE(withArgs.IsCallable());
  EXPECT_STREQ(withArgs.HelpText(), "help");
  EXPECT_STREQ(withoutArgs.HelpText(), "");
  EXPECT_STREQ(withObject.Name(), "test_cmd_object");
}

TEST_F(ConCommandTest, WithoutCompletionCompletesNothing) {
  ConCommand command("test_cmd_nocomplete", WithArgs, "", FCVAR_UNREGISTERED);
  EXPECT_FALSE(command.HasCompletion());
  CCommandCompletionList list;
  EXPECT_EQ(command.CompleteArgument("test_cmd_nocomplete x", list), 0);
  EXPECT_TRUE(list.m_items.empty());

  ObjectCallback object;
  // The object also implements the completion interface, but it is passed only as the command
  // callback, so it is not asked for completions.
  ConCommand objectOnly("test_cmd_objnocomplete", static_cast<ICommandCallback*>(&object), "",
                        FCVAR_UNREGISTERED);
  EXPECT_FALSE(objectOnly.HasCompletion());
  EXPECT_EQ(objectOnly.CompleteArgument("x", list), 0);
  EXPECT_TRUE(list.m_items.empty());
}

TEST_F(ConCommandTest, CompletionFunctionFillsTheList) {
  ConCommand command("test_cmd_complete", WithArgs, "", FCVAR_UNREGISTERED, CompleteThree);
  EXPECT_TRUE(command.HasCompletion());
  CCommandCompletionList list;
  // An item already in the list must survive: completions are appended, not substituted.
  list.m_items.push_back("kept");
  EXPECT_EQ(command.CompleteArgument("p", list), 3);
  EXPECT_EQ(list.m_items, (std::vector<std::string>{"kept", "p0", "p1", "p2"}));
}

TEST_F(ConCommandTest, CompletionResultsAreBoundedByTheTable) {
  ConCommand tooMany("test_cmd_toomany", WithArgs, "", FCVAR_UNREGISTERED, CompleteTooMany);
  CCommandCompletionList list;
  // The claimed 1000 is cut to the table size, in the returned count as well as in the list.
  EXPECT_EQ(tooMany.CompleteArgument("", list), COMMAND_COMPLETION_MAXITEMS);
  ASSERT_EQ(list.m_items.size(), static_cast<size_t>(COMMAND_COMPLETION_MAXITEMS));
  // The unterminated row gives exactly one row's worth of characters, without running into the
  // next. Rows the function left alone read as empty.
  EXPECT_EQ(list.m_items[0], std::string(COMMAND_COMPLETION_ITEM_LENGTH, 'z'));
  EXPECT_EQ(list.m_items[1], "");

  ConCommand fails("test_cmd_fails", WithArgs, "", FCVAR_UNREGISTERED, CompleteFails);
  CCommandCompletionList none;
  // A negative result is handed back unchanged and adds no items.
  EXPECT_EQ(fails.CompleteArgument("", none), -2);
  EXPECT_TRUE(none.m_items.empty());
}

TEST_F(ConCommandTest, CompletionObjectIsAsked) {
  ObjectCallback object;
  // The same object is given twice, once for each role, and the second pointer is what enables
  // completion.
  ConCommand command("test_cmd_objcomplete", static_cast<ICommandCallback*>(&object), "", FCVAR_UNREGISTERED,
                     &object);
  EXPECT_TRUE(command.HasCompletion());
  CCommandCompletionList list;
  EXPECT_EQ(command.CompleteArgument("abc", list), 1);
  EXPECT_EQ(list.m_items, (std::vector<std::string>{"abc!"}));
}

}  // namespace
