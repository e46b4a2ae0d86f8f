// The directory-chain walk and the texts of the file utilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fileutilities.h"

namespace {

struct ChainCase {
  const char* target;
  std::vector<std::string> created;  // in order; the last one's result is returned
};

TEST(DirectoryChain, CreatesEveryPrefixThenTheWhole) {
  const ChainCase cases[] = {
      {"c:\\game\\save\\profile\\images",
       {"c:\\game", "c:\\game\\save", "c:\\game\\save\\profile", "c:\\game\\save\\profile\\images"}},
      {"C:\\a\\b", {"C:\\a", "C:\\a\\b"}},  // never "C:"
      {"\\home\\game\\save", {"\\home", "\\home\\game", "\\home\\game\\save"}},  // never ""
      {"save", {"save"}},
      {"save\\", {"save", "save\\"}},
      {"x:", {"x:"}},
  };
  for (const ChainCase& c : cases) {
    std::vector<std::string> created;
    const int result = CreateDirectoryChain(c.target, [&](const char* d) {
      created.push_back(d);
      return static_cast<int>(created.size());
    });
    EXPECT_EQ(created, c.created) << c.target;
    EXPECT_EQ(result, static_cast<int>(c.created.size())) << c.target;
  }
}

TEST(FileTimeText, CutTerminatedAndDefinedForNegativeTimes) {
  const time_t when = 86400 * 365;
  char expected[64];
  ASSERT_NE(ctime_r(&when, expected), nullptr);
  char text[64];
  FormatFileTimeText(text, sizeof(text), 86400 * 365);
  EXPECT_EQ(std::string(text) + "\n", expected);
  char exact[25];  // the 24 characters and the terminator: nothing to remove
  FormatFileTimeText(exact, sizeof(exact), 86400 * 365);
  EXPECT_EQ(std::string(exact) + "\n", expected);
  char one[1] = {'x'};
  FormatFileTimeText(one, sizeof(one), 0);
  EXPECT_EQ(one[0], '\0');
  FormatFileTimeText(text, sizeof(text), -86400);
  EXPECT_STREQ(text, "(invalid time)");
  FormatFileTimeText(nullptr, 10, 0);  // nothing happens
}

TEST(FileTypeName, FallbackIsTheExtensionWithinTheBuffer) {
  char16_t out[40];
  FallbackFileTypeName("a\\b.Qmt", out, sizeof(out));
  EXPECT_EQ(std::u16string(out), u".Qmt");
  FallbackFileTypeName("a.\xF0\x9F\x98\x80", out, sizeof(out));  // outside the BMP: a surrogate pair
  EXPECT_EQ(std::u16string(out), u".\U0001F600");
  FallbackFileTypeName("a.\xFFz", out, sizeof(out));  // malformed bytes
  EXPECT_EQ(std::u16string(out), u".\uFFFDz");
  char16_t two[2] = {u'x', u'y'};
  FallbackFileTypeName("a.qmt", two, 4);  // one character and the terminator
  EXPECT_EQ(two[0], u'.');
  EXPECT_EQ(two[1], 0);
  two[1] = u'y';
  FallbackFileTypeName("a.qmt", two, 3);  // one whole character: the terminator only
  EXPECT_EQ(two[0], 0);
  EXPECT_EQ(two[1], u'y');
  char16_t none[1] = {u'x'};
  FallbackFileTypeName("a.qmt", none, 1);  // too small for one character: untouched
  EXPECT_EQ(none[0], u'x');
}

}  // namespace
