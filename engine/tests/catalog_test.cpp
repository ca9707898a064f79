#include "engine/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/tests/core_test_util.h"

namespace engine {
namespace {

TEST(CatalogTest, NamesSplitAtTheLastDot) {
  struct Case {
    std::string name, extension, stem;
  };
  const std::vector<Case> cases = {
      {"ORDERS.DBF", "DBF", "ORDERS"},
      {"fk1.x02", "x02", "fk1"},
      {"my.old.db", "db", "my.old"},
      {"noext", "", "noext"},
      {"trailing.", "", "trailing"},
      {"dir.d/name", "", "dir.d/name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extension(c.name), c.extension);
    EXPECT_EQ(StripExtension(c.name), c.stem);
  }
  EXPECT_TRUE(EqualsIgnoreCase("C.X02", "c.x02"));
  EXPECT_FALSE(EqualsIgnoreCase("C.X02", "C.X0"));
  EXPECT_FALSE(EqualsIgnoreCase("a.db", "a.dc"));
}

class CatalogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"fk1.db", "fk1.x02", "fk1.PX", "C.DB", "C.X02", "c.px", "C.PX",
                             "b.Dbf", "a.dbf", "A.DBF", "notes.txt", "ORDERS.DBT", "dbf",
                             ".hidden.DB", ".ts-tmp-1234.dbf"}) {
      testing::WriteFile(dir_ / name, "x");
    }
    ASSERT_EQ(::mkdir((dir_ / "x.db").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("C.DB", (dir_ / "link.db").c_str()), 0);
    ASSERT_EQ(::symlink("gone.dbf", (dir_ / "dead.DBF").c_str()), 0);
  }

  testing::ScratchDir dir_;
  Env& env_ = *Env::Default();
};

TEST_F(CatalogDirTest, ListsOnlyTableFilesInAStableOrder) {
  auto tables = ListTableFiles(env_, dir_.Path());
  ASSERT_TRUE(tables.IsOk()) << tables.status().Message();
  // Hidden files, other extensions, the directory x.db and the dangling
  // link are left out; the live link counts as the file it points to.
  const std::vector<std::string> expected = {"A.DBF", "a.dbf", "b.Dbf", "C.DB", "fk1.db",
                                             "link.db"};
  EXPECT_EQ(tables.Value(), expected);
}

TEST_F(CatalogDirTest, FindsCompanionsInAnyCase) {
  struct Case {
    const char* base;
    const char* extension;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"fk1", "X02", "fk1.x02"},
      {"C", "x02", "C.X02"},
      {"FK1", "px", "fk1.PX"},
      {"c", "PX", "C.PX"},  // C.PX and c.px: the bytewise smaller
      {"C", "Y02", std::nullopt},
      {"x", "db", std::nullopt},  // a directory is no companion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + "." + c.extension);
    EXPECT_EQ(FindCompanion(env_, dir_.Path(), c.base, c.extension), c.found);
  }
  EXPECT_EQ(FindCompanion(env_, dir_ / "missing", "C", "PX"), std::nullopt);
}

TEST(CatalogMissingDirTest, MissingDirectoryIsNamed) {
  testing::ScratchDir dir;
  auto tables = ListTableFiles(*Env::Default(), dir / "nowhere");
  EXPECT_EQ(tables.Code(), kDirectoryNotFound);
  EXPECT_NE(tables.status().Detail().find(dir / "nowhere"), std::string::npos);
}

}  // namespace
}  // namespace engine
