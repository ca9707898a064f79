#include "engine/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/core_test_util.h"

namespace engine {
namespace {

struct MalformedCase {
  const char* what;
  std::string text;
  int line;
};

TEST(ConfigTest, MalformedFilesNameTheFileAndTheLine) {
  const std::vector<MalformedCase> cases = {
      {"key before any section", "; aliases\nPATH=/data\n[A]\nPATH=/a\n", 2},
      {"unknown key", "[A]\nPATH=/a\nDRIVER=PARADOX\n", 3},
      {"key twice, other case", "[A]\nPATH=/a\n path = /b\n", 3},
      {"alias twice, other case", "[Demo]\nPATH=/a\n\n[DEMO]\nPATH=/b\n", 4},
      {"section without PATH", "[A]\nPATH=/a\n[B]\nUSER NAME=me\n[C]\nPATH=/c\n", 3},
      {"last section without PATH", "[A]\nPATH=/a\n[B]\n", 3},
      {"empty PATH", "# demo\n[A]\nPATH=  \n", 2},
      {"neither section nor key", "[A]\nPATH=/a\njust some words\n", 3},
      {"text after the bracket", "[A] extra\nPATH=/a\n", 1},
      {"empty section name", "[  ]\nPATH=/a\n", 1},
      {"unclosed section", "[A\nPATH=/a\n", 1},
      {"CRLF lines still counted", "\xEF\xBB\xBF[A]\r\nPATH=/a\r\n\r\n=x\r\n", 4},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto aliases = ParseAliases(c.text, "/etc/engine.ini");
    ASSERT_EQ(aliases.Code(), kConfigMalformed);
    std::string prefix = "/etc/engine.ini, line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(aliases.status().Detail().rfind(prefix, 0), 0u) << aliases.status().Detail();
    EXPECT_GT(aliases.status().Detail().size(), prefix.size());
  }
}

TEST(ConfigTest, ValidFileKeepsTheOrderOfTheFile) {
  const std::string text =
      "\xEF\xBB\xBF; Tablesmith aliases\r\n"
      "\r\n"
      "[Zeta]\r\n"
      "PATH=/srv/zeta\r\n"
      "  # indented comment\r\n"
      "[ alpha ]\r\n"
      "  path =  /srv/with spaces/a=b  \r\n"
      "default driver= PARADOX\r\n"
      "User Name=ann\r\n"
      "[MID]\n"
      "PATH=/srv/mid";
  auto aliases = ParseAliases(text, "engine.ini");
  ASSERT_TRUE(aliases.IsOk()) << aliases.status().Message();
  ASSERT_EQ(aliases->size(), 3u);
  const Alias& zeta = aliases.Value()[0];
  const Alias& alpha = aliases.Value()[1];
  const Alias& mid = aliases.Value()[2];
  EXPECT_EQ(zeta.name, "Zeta");
  EXPECT_EQ(zeta.path, "/srv/zeta");
  EXPECT_EQ(zeta.default_driver, "");
  EXPECT_EQ(zeta.user_name, "");
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.path, "/srv/with spaces/a=b");
  EXPECT_EQ(alpha.default_driver, "PARADOX");
  EXPECT_EQ(alpha.user_name, "ann");
  EXPECT_EQ(mid.name, "MID");
  EXPECT_EQ(mid.path, "/srv/mid");
}

TEST(ConfigTest, EmptyTextHasNoAliases) {
  for (const std::string text : {"", "\n\n", "; only a comment\r\n", "\xEF\xBB\xBF"}) {
    auto aliases = ParseAliases(text, "engine.ini");
    ASSERT_TRUE(aliases.IsOk()) << aliases.status().Message();
    EXPECT_TRUE(aliases->empty());
  }
}

TEST(ConfigTest, LoadReadsTheFileAndTreatsAMissingOneAsEmpty) {
  testing::ScratchDir dir;
  Env& env = *Env::Default();

  auto missing = LoadAliases(env, dir / "engine.ini");
  ASSERT_TRUE(missing.IsOk()) << missing.status().Message();
  EXPECT_TRUE(missing->empty());

  testing::WriteFile(dir / "engine.ini", "[DEMO]\nPATH=/srv/demo\n");
  auto loaded = LoadAliases(env, dir / "engine.ini");
  ASSERT_TRUE(loaded.IsOk()) << loaded.status().Message();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded.Value()[0].path, "/srv/demo");

  testing::WriteFile(dir / "bad.ini", "[DEMO]\n");
  auto bad = LoadAliases(env, dir / "bad.ini");
  EXPECT_EQ(bad.Code(), kConfigMalformed);
  EXPECT_NE(bad.status().Detail().find(dir / "bad.ini"), std::string::npos);

  // A directory where the file should be is an error, not "no aliases".
  auto unreadable = LoadAliases(env, dir.Path());
  EXPECT_FALSE(unreadable.IsOk());
  EXPECT_NE(unreadable.status().Detail().find(dir.Path()), std::string::npos);
}

}  // namespace
}  // namespace engine
