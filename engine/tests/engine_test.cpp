/*
 * Checks the engine against real files in a scratch directory: an ini file maps aliases to
 * directories, an alias opens to a database handle, and that handle plus a table name opens to a
 * cursor whose properties and description can be read. The fixture tests share one small data
 * directory, while the later ones use a copied Paradox directory, an external dBASE reader and the
 * process environment. Failures are tested as closely as successes: their codes, the detail naming
 * the offending path or alias, the locks they must not leave and the bytes they must not touch.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/core_test_util.h"

namespace engine {
namespace {

using testing::DbaseTableBytes;
using testing::ParadoxTableBytes;
using testing::ReadFile;
using testing::WriteFile;

// Googletest builds a new fixture object for each test, so files added or an ini rewritten by one
// test do not reach another through these members.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data_dir_.c_str(), 0755), 0);
    // A directory with a table extension: it must be left out of the listing, and opening it must
    // report that no such table exists.
    ASSERT_EQ(::mkdir((data_dir_ + "/old.db").c_str(), 0755), 0);
    WriteFile(data_dir_ + "/ORDERS.DBF", DbaseTableBytes({"ann", "bob", "cy"}));
    WriteFile(data_dir_ + "/parts.db", ParadoxTableBytes());
    WriteFile(data_dir_ + "/readme.txt", "not a table");
    // The / of the scratch directory binds tighter than +, so each path is complete before it is
    // joined to the text. The Gone alias points to a directory that is not created.
    WriteFile(config_path_, "; test aliases\n"
                            "[Demo]\nPATH=" + data_dir_ + "\n"
                            "[Gone]\nPATH=" + root_ / "missing" + "\n");
  }

  // Asks for DEMO although the ini says Demo, so each use also relies on alias lookup ignoring
  // case. ASSERT macros need a void function, hence the recorded failure and a 0 return, which
  // callers can treat as no handle.
  DatabaseHandle OpenDemo() {
    auto db = engine_.OpenDatabase("DEMO");
    EXPECT_TRUE(db.IsOk()) << db.status().Message();
    return db.IsOk() ? db.Value() : 0;
  }

  // Members are initialised in declaration order: both paths are built from root_, and engine_
  // takes config_path_, so this order must stay.
  testing::ScratchDir root_;
  std::string data_dir_ = root_ / "data";
  std::string config_path_ = root_ / "engine.ini";
  // Constructed before SetUp writes the ini, so the tests depend on the engine reading the file
  // when asked, not at construction.
  Engine engine_{Env::Default(), config_path_};
};

// Reads the driver name as a C string, so a zero byte must end it within the buffer.
std::string DriverAt263(const TableProperties& properties) {
  return reinterpret_cast<const char*>(properties.data() + kTablePropertiesDriverOffset);
}

TEST_F(EngineTest, AliasToDatabaseToTablesToProperties) {
  auto aliases = engine_.Aliases();
  ASSERT_TRUE(aliases.IsOk()) << aliases.status().Message();
  // Gone is listed although its directory does not exist; only opening it fails.
  ASSERT_EQ(aliases->size(), 2u);
  EXPECT_EQ(aliases.Value()[0].name, "Demo");
  EXPECT_EQ(aliases.Value()[1].name, "Gone");

  DatabaseHandle db = OpenDemo();
  ASSERT_NE(db, 0u);
  EXPECT_EQ(engine_.DatabaseDirectory(db).Value(), data_dir_);
  auto tables = engine_.ListTables(db);
  ASSERT_TRUE(tables.IsOk()) << tables.status().Message();
  // readme.txt and the old.db directory are left out, and names keep their case on disk.
  EXPECT_EQ(tables.Value(), (std::vector<std::string>{"ORDERS.DBF", "parts.db"}));

  struct Case {
    const char* name;
    TableType type;
    ShareMode mode;
    const char* driver;
  };
  // The type matters when the name has no extension: "orders" as dBASE finds ORDERS.DBF, while
  // "PARTS" with the default type finds parts.db. Both also show that file names match regardless
  // of case.
  const std::vector<Case> cases = {
      {"ORDERS.DBF", TableType::kDefault, ShareMode::kExclusive, "DBASE"},
      {"orders", TableType::kDbase, ShareMode::kShared, "DBASE"},
      {"parts.db", TableType::kParadox, ShareMode::kExclusive, "PARADOX"},
      {"PARTS", TableType::kDefault, ShareMode::kShared, "PARADOX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cursor = engine_.OpenTable(db, c.name, c.type, c.mode);
    ASSERT_TRUE(cursor.IsOk()) << cursor.status().Message();
    TableProperties properties;
    // Prefilled with a non-zero value so that a byte the engine fails to write shows up in the
    // zero check below.
    properties.fill(0xEE);
    ASSERT_TRUE(engine_.ReadTableProperties(cursor.Value(), &properties).IsOk());
    EXPECT_EQ(DriverAt263(properties), c.driver);
    for (std::size_t i = 0; i < kTablePropertiesSize; ++i) {
      // Eight bytes are exempt, the room "PARADOX" needs with its terminating zero. Everything
      // outside them must be zero.
      if (i < kTablePropertiesDriverOffset || i >= kTablePropertiesDriverOffset + 8) {
        ASSERT_EQ(properties[i], 0) << "byte " << i;
      }
    }
    auto description = engine_.Describe(cursor.Value());
    ASSERT_TRUE(description.IsOk());
    if (std::string(description->type_name) == "DBASE") {
      EXPECT_EQ(description->record_count, 3u);
    }
    // Must happen in each round: the first case holds ORDERS.DBF exclusively and the second opens
    // the same file shared.
    EXPECT_TRUE(engine_.CloseCursor(cursor.Value()).IsOk());
  }
  EXPECT_TRUE(engine_.CloseDatabase(db).IsOk());
}

TEST_F(EngineTest, AliasFailuresAreNamed) {
  auto unknown = engine_.OpenDatabase("Nowhere");
  EXPECT_EQ(unknown.Code(), kUnknownAlias);
  EXPECT_NE(unknown.status().Detail().find("Nowhere"), std::string::npos);

  // This failure replaces the unknown alias as the engine's last one, which the two ErrorText
  // checks below depend on.
  auto gone = engine_.OpenDatabase("gone");
  EXPECT_EQ(gone.Code(), kDirectoryNotFound);
  EXPECT_NE(gone.status().Message().find(root_ / "missing"), std::string::npos);

  // Only the code of the last failure gets its detail.
  EXPECT_EQ(engine_.ErrorText(kDirectoryNotFound),
            ErrorText(kDirectoryNotFound) + ": " + gone.status().Detail());
  EXPECT_EQ(engine_.ErrorText(kUnknownAlias), ErrorText(kUnknownAlias));

  WriteFile(config_path_, "[Demo]\nPATH=" + data_dir_ + "\nCOLOUR=blue\n");
  auto malformed = engine_.OpenDatabase("Demo");
  EXPECT_EQ(malformed.Code(), kConfigMalformed);
  EXPECT_NE(engine_.ErrorText(kConfigMalformed).find(config_path_ + ", line 3: "),
            std::string::npos);
}

TEST_F(EngineTest, NamesThatDoNotLeadToATable) {
  DatabaseHandle db = OpenDemo();
  struct Case {
    const char* name;
    TableType type;
    ResultCode code;
    std::string named;
  };
  // With the default type, "orders" is tried as orders.DB and is not found, even though ORDERS.DBF
  // exists. "../data/parts.db" would lead to a real table, but a name that carries a path is
  // refused before that matters.
  const std::vector<Case> cases = {
      {"orders", TableType::kDefault, kTableNotFound, data_dir_ + "/orders.DB"},
      {"missing.dbf", TableType::kDbase, kTableNotFound, data_dir_ + "/missing.dbf"},
      {"old.db", TableType::kParadox, kTableNotFound, data_dir_ + "/old.db"},
      {"readme.txt", TableType::kDefault, kUnknownTableType, data_dir_ + "/readme.txt"},
      {"", TableType::kDefault, kInvalidParameter, ""},
      {"../data/parts.db", TableType::kDefault, kInvalidParameter, "../data/parts.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cursor = engine_.OpenTable(db, c.name, c.type, ShareMode::kShared);
    EXPECT_EQ(cursor.Code(), c.code);
    // Has to follow the open directly, because only the latest failure's code carries its detail.
    EXPECT_NE(engine_.ErrorText(c.code).find(c.named), std::string::npos)
        << engine_.ErrorText(c.code);
  }
}

TEST_F(EngineTest, FilesThatAreNoTablesAreListedButNotOpenedNorChanged) {
  std::string valid = DbaseTableBytes({"ann"});
  // CUT.DBF keeps 20 bytes of a valid table, which is less than the 32-byte fixed part of a dBASE
  // header.
  const std::vector<std::pair<std::string, std::string>> impostors = {
      {"NOTES.DBF", "This is a plain text file that only looks like a table by name.\n"},
      {"EMPTY.DBF", ""},
      {"CUT.DBF", valid.substr(0, 20)},
      {"junk.db", std::string(300, '\x7F')},
  };
  for (const auto& [name, bytes] : impostors) WriteFile(data_dir_ + "/" + name, bytes);

  DatabaseHandle db = OpenDemo();
  auto tables = engine_.ListTables(db);
  ASSERT_TRUE(tables.IsOk());
  for (const auto& [name, bytes] : impostors) {
    SCOPED_TRACE(name);
    // Listing goes by name alone, so the impostors appear here and are rejected only when opened.
    EXPECT_NE(std::find(tables->begin(), tables->end(), name), tables->end());
    std::string path = data_dir_ + "/" + name;
    auto cursor = engine_.OpenTable(db, name, TableType::kDefault, ShareMode::kExclusive);
    ASSERT_FALSE(cursor.IsOk());
    EXPECT_TRUE(IsKnownCode(cursor.Code())) << cursor.Code();
    // The exact code is left open, but it must be a known one and must not blame a missing or
    // locked file.
    EXPECT_NE(cursor.Code(), kTableNotFound);
    EXPECT_NE(cursor.Code(), kTableBusy);
    EXPECT_NE(cursor.status().Detail().find(path), std::string::npos)
        << cursor.status().Message();
    EXPECT_EQ(engine_.ErrorText(cursor.Code()), cursor.status().Message());
    EXPECT_EQ(ReadFile(path), bytes);
  }
  // A failed open holds no lock.
  Engine other(Env::Default(), config_path_);
  // The first engine is still alive and asked for exclusive access, so a lock left behind would
  // turn this shared open into kTableBusy. The open fails either way, which is why the code is
  // compared.
  auto other_db = other.OpenDatabase("Demo");
  ASSERT_TRUE(other_db.IsOk());
  EXPECT_NE(other.OpenTable(other_db.Value(), "NOTES.DBF", TableType::kDefault,
                            ShareMode::kShared)
                .Code(),
            kTableBusy);
}

TEST_F(EngineTest, OpeningLeavesTheTableByteIdentical) {
  std::string before = ReadFile(data_dir_ + "/ORDERS.DBF");
  DatabaseHandle db = OpenDemo();
  auto cursor = engine_.OpenTable(db, "ORDERS.DBF", TableType::kDbase, ShareMode::kExclusive);
  ASSERT_TRUE(cursor.IsOk()) << cursor.status().Message();
  TableProperties properties;
  ASSERT_TRUE(engine_.ReadTableProperties(cursor.Value(), &properties).IsOk());
  ASSERT_TRUE(engine_.CloseCursor(cursor.Value()).IsOk());
  // Compared after the close, so that a write made while closing would be caught as well.
  EXPECT_EQ(ReadFile(data_dir_ + "/ORDERS.DBF"), before);
}

TEST_F(EngineTest, HandlesAreInvalidAfterClose) {
  DatabaseHandle db = OpenDemo();
  auto cursor = engine_.OpenTable(db, "ORDERS.DBF", TableType::kDbase, ShareMode::kExclusive);
  ASSERT_TRUE(cursor.IsOk()) << cursor.status().Message();
  TableProperties properties;

  // Closing the database closes its cursor and releases the cursor's lock.
  ASSERT_TRUE(engine_.CloseDatabase(db).IsOk());
  EXPECT_EQ(engine_.Describe(cursor.Value()).Code(), kInvalidHandle);
  EXPECT_EQ(engine_.ReadTableProperties(cursor.Value(), &properties).Code(), kInvalidHandle);
  EXPECT_EQ(engine_.CloseCursor(cursor.Value()).Code(), kInvalidHandle);
  EXPECT_EQ(engine_.ListTables(db).Code(), kInvalidHandle);
  EXPECT_EQ(engine_.CloseDatabase(db).Code(), kInvalidHandle);
  EXPECT_EQ(engine_.OpenTable(db, "ORDERS.DBF", TableType::kDbase, ShareMode::kShared).Code(),
            kInvalidHandle);
  // Zero must stay invalid, since OpenDemo returns it for a failed open.
  EXPECT_EQ(engine_.DatabaseDirectory(0).Code(), kInvalidHandle);

  DatabaseHandle again = OpenDemo();
  EXPECT_NE(again, db);  // stale handles are not handed out again
  // Exclusive again: this succeeds only if closing the database gave up the first cursor's lock.
  auto reopened = engine_.OpenTable(again, "ORDERS.DBF", TableType::kDbase, ShareMode::kExclusive);
  ASSERT_TRUE(reopened.IsOk()) << reopened.status().Message();
  EXPECT_NE(reopened.Value(), cursor.Value());
  ASSERT_TRUE(engine_.CloseCursor(reopened.Value()).IsOk());
  // Here the database is still open, so the cursor's own close is what invalidates it.
  EXPECT_EQ(engine_.Describe(reopened.Value()).Code(), kInvalidHandle);
  EXPECT_EQ(engine_.ReadTableProperties(reopened.Value(), &properties).Code(), kInvalidHandle);
}

// A directory written by other programs, with one table family's extensions
// in mixed case (C.DB beside A.db and fk4.XG0).
TEST(EngineFixtureTest, RealParadoxDirectoryListsAndOpens) {
  const std::filesystem::path fixtures =
      std::filesystem::path(TABLESMITH_SHARED_DIR) / "fixtures/paradox/joins";
  if (!std::filesystem::is_directory(fixtures)) GTEST_SKIP() << "no fixtures at " << fixtures;
  testing::ScratchDir root;
  // Works on a copy, so the exclusive opens below never touch the shared fixtures. Without a
  // recursive option, only the files directly inside are copied.
  std::filesystem::copy(fixtures, root / "joins");
  WriteFile(root / "engine.ini", "[Joins]\nPATH=" + root / "joins" + "\n");

  Engine engine(Env::Default(), root / "engine.ini");
  auto db = engine.OpenDatabase("joins");
  ASSERT_TRUE(db.IsOk()) << db.status().Message();
  auto tables = engine.ListTables(db.Value());
  ASSERT_TRUE(tables.IsOk()) << tables.status().Message();
  // Whole vectors are compared, so order counts too. Byte order and case-blind order agree on this
  // list, and companion files such as fk4.XG0 must not appear.
  const std::vector<std::string> expected = {
      "A.db",       "B.db",       "C.DB",        "case.db",          "destination.db",
      "fk1.db",     "fk2.db",     "fk3.db",      "fk4.db",           "indexed.db",
      "joina.db",   "joinb.db",   "multiple.db", "origin.db",        "paradox-ascii.db",
      "primary.db", "to_multiple.db", "two.db"};
  EXPECT_EQ(tables.Value(), expected);
  for (const std::string& name : tables.Value()) {
    SCOPED_TRACE(name);
    std::string before = ReadFile(root / "joins/" + name);
    auto cursor = engine.OpenTable(db.Value(), name, TableType::kDefault, ShareMode::kExclusive);
    ASSERT_TRUE(cursor.IsOk()) << cursor.status().Message();
    TableProperties properties;
    ASSERT_TRUE(engine.ReadTableProperties(cursor.Value(), &properties).IsOk());
    EXPECT_EQ(DriverAt263(properties), "PARADOX");
    ASSERT_TRUE(engine.CloseCursor(cursor.Value()).IsOk());
    EXPECT_EQ(ReadFile(root / "joins/" + name), before);
  }
}

// The dBASE bytes the tests build are a table for an independent reader too.
TEST(EngineFixtureTest, DbaseTestTableReadsInAnIndependentReader) {
  const std::string tool = std::string(TABLESMITH_SHARED_DIR) + "/tools/dbf-dump";
  if (::access(tool.c_str(), X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "dbf-dump or its interpreter is missing";
  }
  testing::ScratchDir dir;
  WriteFile(dir / "T.DBF", DbaseTableBytes({"ann", "bob"}));
  std::string output;
  // Standard error is merged into the output so that the tool's own message is shown if the exit
  // check fails.
  FILE* pipe = ::popen((tool + " " + dir / "T.DBF" + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  // Zero means the tool exited normally with status 0. The pipe has been read to its end by then,
  // so the tool cannot block on a full pipe.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "{\"NAME\": \"ann\"}\n{\"NAME\": \"bob\"}\n");
}

// Sets a variable, or unsets it when value is null, and puts the earlier state back on
// destruction. The optional keeps "was unset" apart from "was empty".
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may not survive the setenv or unsetenv
    // that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultConfigPathTest, EnvironmentDecides) {
  struct Case {
    const char* explicit_path;
    const char* config_home;
    const char* home;
    std::string expected;
  };
  // The explicit path wins, then the config home, then .config under the home directory. Empty
  // values count as unset, as the third case shows, and the trailing slash of "/home/bob/" is not
  // doubled.
  const std::vector<Case> cases = {
      {"/etc/ts.ini", "/xdg", "/home/ann", "/etc/ts.ini"},
      {nullptr, "/xdg", "/home/ann", "/xdg/tablesmith/engine.ini"},
      {"", "", "/home/ann", "/home/ann/.config/tablesmith/engine.ini"},
      {nullptr, nullptr, "/home/bob/", "/home/bob/.config/tablesmith/engine.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The guards need names to live until the end of the round; as temporaries they would restore
    // the environment before the check.
    ScopedEnvVar a("TABLESMITH_ENGINE_CONFIG", c.explicit_path);
    ScopedEnvVar b("XDG_CONFIG_HOME", c.config_home);
    ScopedEnvVar d("HOME", c.home);
    EXPECT_EQ(DefaultConfigPath(), c.expected);
  }
}

}  // namespace
}  // namespace engine
