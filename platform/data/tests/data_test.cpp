#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "engine/testing/writer.h"
#include "platform/data/database.h"
#include "platform/data/db_error.h"
#include "platform/data/session.h"
#include "platform/data/table.h"

namespace {

namespace fs = std::filesystem;

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tablesmith-data-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directory(dir_ / "main");
    engine::DbaseTableSpec layout;
    layout.fields = {{"NAME", 'C', 8, 0}};
    layout.records = {{{"one"}, false}, {{"two"}, true}};
    for (const char* name : {"B.DBF", "a.dbf", "C.DBF"}) {
      ASSERT_TRUE(engine::WriteDbaseTable(*engine::Env::Default(), (dir_ / "main" / name).string(),
                                          layout)
                      .IsOk());
    }
    std::ofstream(dir_ / "engine.ini")
        << "[MAIN]\nPATH=" << (dir_ / "main").string() << "\nUSER NAME=clerk\n"
        << "[OPEN]\nPATH=" << (dir_ / "main").string() << "\n"
        << "[GONE]\nPATH=" << (dir_ / "gone").string() << "\n";
    engine_ = std::make_unique<engine::Engine>(engine::Env::Default(),
                                               (dir_ / "engine.ini").string());
    session_ = std::make_unique<data::Session>(engine_.get(), "Test");
  }

  void TearDown() override {
    session_.reset();
    engine_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<data::Session> session_;
};

TEST_F(DataTest, SessionListsAliasesAndTables) {
  EXPECT_EQ(session_->GetAliasNames(), std::vector<std::string>({"MAIN", "OPEN", "GONE"}));
  EXPECT_EQ(session_->GetTableNames("OPEN", "", true, false),
            std::vector<std::string>({"a.dbf", "B.DBF", "C.DBF"}));
  EXPECT_EQ(session_->GetTableNames("open", "*", false, false),
            std::vector<std::string>({"a", "B", "C"}));
  EXPECT_EQ(session_->GetTableNames("OPEN", "b*", true, false), std::vector<std::string>({"B.DBF"}));
  try {
    session_->GetTableNames("GONE", "", true, false);
    FAIL() << "a missing directory must raise";
  } catch (const data::EDBEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), engine::kDirectoryNotFound);
    EXPECT_NE(error.Message().find((dir_ / "gone").string()), std::string::npos) << error.Message();
  }
  EXPECT_THROW(session_->GetTableNames("NOSUCH", "", true, false), data::EDBEngineError);
}

TEST_F(DataTest, DatabaseRefusesANewNameWhileConnected) {
  data::Database database(*session_);
  database.SetAliasName("OPEN");
  database.SetDatabaseName("OPEN");
  database.Open();
  EXPECT_TRUE(database.Connected());
  EXPECT_NE(database.Handle(), 0u);
  database.SetDatabaseName("OPEN");  // the same name is no change
  EXPECT_THROW(database.SetDatabaseName("OTHER"), data::EDatabaseError);
  EXPECT_THROW(database.SetAliasName("MAIN"), data::EDatabaseError);
  database.Close();
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(database.Handle(), 0u);
  database.SetAliasName("GONE");
  EXPECT_THROW(database.Open(), data::EDBEngineError);
  EXPECT_FALSE(database.Connected());
}

TEST_F(DataTest, LoginPromptForAnAliasWithAUserName) {
  std::vector<std::string> asked;
  bool answer = false;
  session_->SetLoginHandler([&](const std::string& name, std::string& user, std::string&) {
    asked.push_back(name + "/" + user);
    return answer;
  });
  data::Database database(*session_);
  database.SetAliasName("MAIN");
  EXPECT_THROW(database.Open(), data::EDatabaseError);
  EXPECT_FALSE(database.Connected());
  answer = true;
  database.Open();
  EXPECT_TRUE(database.Connected());
  EXPECT_EQ(asked, std::vector<std::string>({"MAIN/clerk", "MAIN/clerk"}));

  // No prompt without a user name, or with the prompt off.
  data::Database plain(*session_);
  plain.SetAliasName("OPEN");
  plain.Open();
  data::Database quiet(*session_);
  quiet.SetAliasName("MAIN");
  quiet.SetLoginPrompt(false);
  quiet.Open();
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(DataTest, TableOpensThroughItsDatabaseAndDetachesOnClose) {
  data::Database database(*session_);
  database.SetAliasName("OPEN");
  database.SetDatabaseName("OPEN");
  data::Table table(*session_);
  table.SetDatabaseName("OPEN");
  table.SetTableName("B.DBF");
  table.SetExclusive(true);
  table.Open();  // connects the database component
  EXPECT_TRUE(database.Connected());
  EXPECT_TRUE(table.Active());
  EXPECT_EQ(table.GetDatabase(), &database);
  EXPECT_EQ(table.DBHandle(), database.Handle());
  EXPECT_THROW(table.SetTableName("C.DBF"), data::EDatabaseError);
  EXPECT_THROW(table.SetExclusive(false), data::EDatabaseError);

  engine::TableProperties properties{};
  ASSERT_TRUE(engine_->ReadTableProperties(table.Handle(), &properties).IsOk());
  EXPECT_STREQ(reinterpret_cast<const char*>(&properties[263]), "DBASE");

  // A second component cannot have it while it is held exclusively.
  data::Table other(*session_);
  other.SetDatabaseName("OPEN");
  other.SetTableName("B.DBF");
  try {
    other.Open();
    FAIL() << "the table is held exclusively";
  } catch (const data::EDBEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), engine::kTableBusy);
  }
  EXPECT_FALSE(other.Active());

  table.Close();
  EXPECT_EQ(table.GetDatabase(), nullptr);
  EXPECT_EQ(table.DBHandle(), 0u);
  EXPECT_TRUE(database.Connected());
  other.Open();  // free again
  EXPECT_TRUE(other.Active());

  // Disconnecting the database closes what was opened through it.
  database.Close();
  EXPECT_FALSE(other.Active());
  EXPECT_EQ(other.GetDatabase(), nullptr);
}

TEST_F(DataTest, TableWithoutDatabaseComponentOpensTheAliasItself) {
  data::Table table(*session_);
  table.SetDatabaseName("OPEN");
  table.SetTableName("a.dbf");
  table.Open();
  EXPECT_TRUE(table.Active());
  EXPECT_NE(table.DBHandle(), 0u);
  table.Close();
  table.SetTableName("missing.dbf");
  try {
    table.Open();
    FAIL() << "a missing table must raise";
  } catch (const data::EDBEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), engine::kTableNotFound);
  }
  EXPECT_FALSE(table.Active());
}

TEST_F(DataTest, SuspendedControlsAreCounted) {
  data::Table table(*session_);
  EXPECT_FALSE(table.ControlsDisabled());
  table.DisableControls();
  table.DisableControls();
  table.EnableControls();
  EXPECT_TRUE(table.ControlsDisabled());
  table.EnableControls();
  EXPECT_FALSE(table.ControlsDisabled());
}

}  // namespace
