// Faults that users meet: a disk that fills during a pack, reindex or copy;
// a read-only table, companion or directory; a missing companion; a table
// reached through a symbolic link; and the permission bits and owners of
// the files a pack replaces. Everything runs through the engine's handle
// calls, as the window makes them, on a dBASE family (.DBF, .DBT, .MDX) and
// a keyed Paradox family (.DB, .PX, .X02/.Y02, .XG0/.YG0, .MB).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/dbase/index_create.h"
#include "engine/engine.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/testing/paradox_writer.h"
#include "engine/table_ops.h"
#include "engine/tests/fault_sweep.h"
#include "engine/tests/paradox_test_util.h"
#include "engine/tests/table_test_util.h"
#include "engine/testing/writer.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::Differences;
using testing::FolderSnapshot;
using testing::Names;
using testing::ScratchDir;
using testing::Snapshot;

struct Family {
  const char* name;
  const Driver* kind;
  const char* table;  // the table file in the data directory
  void (*make)(const std::string& path);
};

// 60 records, every third deleted, most with a memo; a production index of
// two tags.
void MakeDbase(const std::string& path) {
  DbaseTableSpec layout;
  layout.level = 4;
  layout.fields = {{"NAME", 'C', 12, 0}, {"QTY", 'N', 5, 0}, {"NOTE", 'M', 10, 0}};
  for (int i = 0; i < 60; ++i) {
    const std::string note =
        i % 4 == 0 ? "" : std::string(40 + i * 13, static_cast<char>('a' + i % 26));
    const std::string name = "item" + std::to_string(i * 7 % 60);
    layout.records.push_back({{name, std::to_string(i), note}, i % 3 == 0});
  }
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), path, layout).IsOk());
  const Status indexed = dbase::CreateProductionIndex(*Env::Default(), path,
                                                      {{"NAME", "NAME", ""}, {"QTY", "QTY", ""}});
  ASSERT_TRUE(indexed.IsOk()) << indexed.Message();
}

// 150 records in half-empty blocks with free blocks between them, two
// secondary indexes and memos.
void MakeParadox(const std::string& path) {
  const Status written = paradox::WriteKeyedTable(*Env::Default(), path,
                                                  testing::RandomKeyedSpec(7, 2048, 150, 3));
  ASSERT_TRUE(written.IsOk()) << written.Message();
}

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"dBASE", DbaseDriver(), "T.DBF", MakeDbase},
      {"Paradox", ParadoxDriver(), "T.DB", MakeParadox},
  };
  return families;
}

// The family written once, for every test to copy.
const std::string& Golden(const Family& family) {
  static std::map<const Driver*, std::unique_ptr<ScratchDir>> golden;
  std::unique_ptr<ScratchDir>& dir = golden[family.kind];
  if (!dir) {
    dir = std::make_unique<ScratchDir>();
    family.make(dir->File(family.table));
  }
  return dir->Path();
}

// Under a root folder, a data directory holding a copy of one family, and
// an empty directory for copies.
struct Place {
  Place(const Family& family, const std::string& root)
      : family(family), data(root + "/data"), out(root + "/out") {}
  std::string Table() const { return data + "/" + family.table; }

  const Family& family;
  std::string data;
  std::string out;
};

// Makes the folders of a place and copies the family into it.
void Fill(const Place& place) {
  fs::create_directory(place.data);
  fs::create_directory(place.out);
  for (const auto& entry : fs::directory_iterator(Golden(place.family))) {
    fs::copy_file(entry.path(), place.data + "/" + entry.path().filename().string());
  }
}

// A filled place in a scratch directory of its own.
struct ScratchPlace : ScratchDir, Place {
  explicit ScratchPlace(const Family& family) : Place(family, Path()) { Fill(*this); }
};

enum class Op { kPack, kReindex, kCopy };

const char* Verb(Op op) {
  return op == Op::kPack ? "pack" : op == Op::kReindex ? "reindex" : "copy";
}

// Opens the data directory through an alias of its own, opens the table
// exclusively and packs (regenerating the indexes) or reindexes it, or
// copies it to `out`/T, as the maintenance runs do.
Status RunThroughEngine(Env& env, const Place& place, Op op, bool overwrite = false) {
  ScratchDir config;
  std::ofstream(config.File("engine.ini")) << "[Data]\nPATH=" << place.data << "\n";
  Engine engine(&env, config.File("engine.ini"));
  auto db = engine.OpenDatabase("Data");
  if (!db.IsOk()) return db.status();
  if (op == Op::kCopy) {
    const bool dbase = place.family.kind == DbaseDriver();
    const char* driver = dbase ? kDbaseDriverName : kParadoxDriverName;
    return engine.CopyTable(db.Value(), overwrite, "T", driver, place.out + "/T");
  }
  auto cursor = engine.OpenTable(db.Value(), place.family.table, TableType::kDefault,
                                 ShareMode::kExclusive);
  if (!cursor.IsOk()) return cursor.status();
  return op == Op::kPack ? engine.PackTable(db.Value(), cursor.Value(), true)
                         : engine.RegenerateIndexes(cursor.Value());
}

// The table opens, checks clean against its indexes and holds `live`
// records.
void ExpectReadable(const std::string& table, std::uint64_t live) {
  auto locked = LockTableExclusive(*Env::Default(), table);
  ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
  std::vector<std::string> findings;
  const Status checked = CheckTable(*Env::Default(), locked.Value(), &findings);
  EXPECT_TRUE(checked.IsOk()) << checked.Message() << "\n" << testing::Joined(findings);
  auto info = DescribeFamily(*Env::Default(), locked.Value());
  ASSERT_TRUE(info.IsOk()) << info.status().Message();
  EXPECT_EQ(info->live_records, live);
}

std::uint64_t LiveRecords(const std::string& table) {
  auto locked = LockTableExclusive(*Env::Default(), table);
  if (!locked.IsOk()) return 0;
  auto info = DescribeFamily(*Env::Default(), locked.Value());
  return info.IsOk() ? info->live_records : 0;
}

// The text a user reads: the code's text, the operation and the table,
// and what became of the files.
void ExpectClearText(const Status& status, ResultCode code, const std::string& operation,
                     const std::string& names) {
  const std::string text = status.Message();
  EXPECT_EQ(status.Code(), code) << text;
  EXPECT_EQ(text.rfind(ErrorText(code) + ": " + operation + ": ", 0), 0u) << text;
  EXPECT_NE(text.find(names), std::string::npos) << text;
  const std::string unchanged = "; no file was changed";
  EXPECT_TRUE(text.size() > unchanged.size() &&
              text.compare(text.size() - unchanged.size(), unchanged.size(), unchanged) == 0)
      << text;
}

std::string OperationText(Op op, const Place& place) {
  if (op == Op::kCopy) return "copy of " + place.Table() + " to " + place.out + "/T";
  return std::string(Verb(op)) + " of " + place.Table();
}

// Disk full at each write and sync in turn. A failure before the change is
// decided leaves every file as it was and no temporary behind; one at a
// directory sync after it is made good by the commit itself.
TEST(UserFaultsTest, AFullDiskStopsPackReindexAndCopyWithNothingChanged) {
  for (const Family& family : Families()) {
    for (Op op : {Op::kPack, Op::kReindex, Op::kCopy}) {
      SCOPED_TRACE(std::string(family.name) + " " + Verb(op));
      const std::uint64_t live = LiveRecords(ScratchPlace(family).Table());
      ASSERT_GT(live, 0u);
      FolderSnapshot filled;
      for (const auto& [name, bytes] : Snapshot(Golden(family))) filled["data/" + name] = bytes;

      testing::FaultSweep sweep;
      sweep.prepare = [&](const std::string& root) { Fill(Place(family, root)); };
      sweep.change = [&](Env& env, const std::string& root) {
        return RunThroughEngine(env, Place(family, root), op);
      };
      sweep.then = [&](const std::string& root, const testing::SweepFault& fault,
                       const Status& status) {
        if (status.IsOk()) {
          EXPECT_EQ(fault.what.rfind("sync directory ", 0), 0u);
          return;
        }
        const Place place(family, root);
        ExpectClearText(status, kDiskFull, OperationText(op, place), "injected at step");
        ExpectReadable(place.Table(), live);
      };
      sweep.codes = {kDiskFull};
      sweep.crashes = {false};
      sweep.only = [](const std::string& what) {
        return what.rfind("write ", 0) == 0 || what.rfind("sync ", 0) == 0;
      };
      const testing::SweepResult result = testing::RunFaultSweep(sweep);
      // A refused run reads as a fresh place: the family as it was written
      // and no copy.
      EXPECT_EQ(Differences(result.before, filled), "");
      EXPECT_GE(result.refused, 3u);
    }
  }
}

// A read-only file of the family, or a read-only directory, is refused
// before the first temporary: no step of the change is taken. Permission
// bits that let no one write stop the engine even where the process could
// write past them, as root can, so these cases hold for every user.
TEST(UserFaultsTest, ReadOnlyFilesAndDirectoriesAreRefusedBeforeAnythingIsWritten) {
  const std::map<const Driver*, std::vector<std::string>> read_only = {
      {DbaseDriver(), {"T.DBF", "T.DBT", "T.MDX", ""}},
      {ParadoxDriver(), {"T.DB", "T.PX", "T.X02", "T.MB", ""}},
  };
  for (const Family& family : Families()) {
    for (const std::string& name : read_only.at(family.kind)) {
      for (Op op : {Op::kPack, Op::kReindex}) {
        SCOPED_TRACE(std::string(family.name) + " " + Verb(op) + " with " +
                     (name.empty() ? "the directory" : name) + " read-only");
        ScratchPlace place(family);
        const std::string path = name.empty() ? place.data : place.data + "/" + name;
        ASSERT_EQ(::chmod(path.c_str(), name.empty() ? 0555 : 0444), 0);
        const FolderSnapshot before = Snapshot(place.data);
        FaultInjectionEnv watched(Env::Default());
        watched.FailAt(0);
        const Status status = RunThroughEngine(watched, place, op);
        ::chmod(path.c_str(), name.empty() ? 0755 : 0644);
        ExpectClearText(status, kAccessDenied, OperationText(op, place), path + ": ");
        EXPECT_NE(status.Message().find("read-only"), std::string::npos) << status.Message();
        EXPECT_EQ(watched.Steps(), 0u) << watched.Log().front();
        EXPECT_EQ(Differences(Snapshot(place.data), before), "");
      }
    }
  }
}

// A copy only reads its source, so a read-only family copies; a read-only
// destination, or a read-only copy that overwrite would replace, is refused
// up front.
TEST(UserFaultsTest, ACopyReadsAReadOnlyTableAndRefusesAReadOnlyDestination) {
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.name);
    ScratchPlace place(family);
    const FolderSnapshot source = Snapshot(place.data);
    for (const auto& entry : source) {
      ASSERT_EQ(::chmod((place.data + "/" + entry.first).c_str(), 0444), 0);
    }
    ASSERT_EQ(::chmod(place.data.c_str(), 0555), 0);
    const Status copied = RunThroughEngine(*Env::Default(), place, Op::kCopy);
    ASSERT_TRUE(copied.IsOk()) << copied.Message();
    ASSERT_EQ(::chmod(place.data.c_str(), 0755), 0);
    EXPECT_EQ(Differences(Snapshot(place.out), source), "");
    EXPECT_EQ(Differences(Snapshot(place.data), source), "");

    struct Case {
      const char* what;
      std::string path;
      mode_t mode;
    };
    for (const Case& c : {Case{"read-only destination directory", place.out, 0555},
                          Case{"read-only copy", place.out + "/" + family.table, 0444}}) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
      const FolderSnapshot before = Snapshot(place.out);
      FaultInjectionEnv watched(Env::Default());
      watched.FailAt(0);
      const Status status = RunThroughEngine(watched, place, Op::kCopy, /*overwrite=*/true);
      ::chmod(c.path.c_str(), c.mode == 0555 ? 0755 : 0644);
      ExpectClearText(status, kAccessDenied, OperationText(Op::kCopy, place), c.path + ": ");
      EXPECT_EQ(watched.Steps(), 0u) << watched.Log().front();
      EXPECT_EQ(Differences(Snapshot(place.out), before), "");
    }
  }
}

// A memo file that the version byte names, or a production index that
// header byte 28 names, is missing: every operation names it and changes
// nothing.
TEST(UserFaultsTest, AMissingCompanionIsNamedAndNothingChanges) {
  const Family& dbase = Families()[0];
  for (const std::string missing : {"T.DBT", "T.MDX"}) {
    for (Op op : {Op::kPack, Op::kReindex, Op::kCopy}) {
      SCOPED_TRACE(missing + " missing, " + Verb(op));
      ScratchPlace place(dbase);
      ASSERT_TRUE(fs::remove(place.data + "/" + missing));
      const FolderSnapshot before = Snapshot(place.data);
      FaultInjectionEnv watched(Env::Default());
      watched.FailAt(0);
      const Status status = RunThroughEngine(watched, place, op);
      ExpectClearText(status, kFileNotFound, OperationText(op, place),
                      place.data + "/" + missing + ": the table header says");
      EXPECT_EQ(watched.Steps(), 0u) << watched.Log().front();
      EXPECT_EQ(Differences(Snapshot(place.data), before), "");
      EXPECT_EQ(Names(Snapshot(place.out)), "");
    }
  }
}

// A table, or one of its companions, that is a symbolic link into another
// directory: the pack replaces the file the link points to, the link stays,
// and no temporary is left in either directory.
TEST(UserFaultsTest, PackThroughALinkReplacesItsTargetAndKeepsTheLink) {
  const std::map<const Driver*, std::vector<std::string>> linked = {
      {DbaseDriver(), {"T.DBF", "T.DBT", "T.MDX"}},
      {ParadoxDriver(), {"T.DB", "T.PX", "T.X02"}},
  };
  for (const Family& family : Families()) {
    ScratchPlace plain(family);
    const FolderSnapshot before = Snapshot(plain.data);
    const std::uint64_t live = LiveRecords(plain.Table());
    ASSERT_TRUE(RunThroughEngine(*Env::Default(), plain, Op::kPack).IsOk());
    const FolderSnapshot packed = Snapshot(plain.data);
    for (const std::string& name : linked.at(family.kind)) {
      SCOPED_TRACE(std::string(family.name) + " with " + name + " a link");
      ASSERT_NE(packed.at(name), before.at(name));
      ScratchPlace place(family);
      const std::string link = place.data + "/" + name;
      const std::string elsewhere = place.File("elsewhere");
      const std::string target = elsewhere + "/stored-" + name;
      fs::create_directory(elsewhere);
      fs::rename(link, target);
      fs::create_symlink(target, link);

      const Status status = RunThroughEngine(*Env::Default(), place, Op::kPack);
      ASSERT_TRUE(status.IsOk()) << status.Message();
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), target);
      EXPECT_EQ(Differences(Snapshot(place.data), packed), "");
      EXPECT_EQ(Names(Snapshot(elsewhere)), "stored-" + name + " ");
      ExpectReadable(place.Table(), live);
    }
  }
}

// Pack and reindex keep every file's permission bits and, where the
// process may set them (as root), an owner and group other than its own.
TEST(UserFaultsTest, PackAndReindexKeepModesOwnersAndGroups) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 4242 : ::geteuid();
  const gid_t group = root ? 4343 : ::getegid();
  for (const Family& family : Families()) {
    for (Op op : {Op::kPack, Op::kReindex}) {
      for (mode_t mode : {0640, 0604}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        SCOPED_TRACE(std::string(family.name) + " " + Verb(op) + " mode " + octal);
        ScratchPlace place(family);
        std::map<std::string, ino_t> inodes;
        for (const auto& entry : Snapshot(place.data)) {
          const std::string path = place.data + "/" + entry.first;
          ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
          ASSERT_EQ(::chmod(path.c_str(), mode), 0);
          struct stat st;
          ASSERT_EQ(::stat(path.c_str(), &st), 0);
          inodes[entry.first] = st.st_ino;
        }
        const Status status = RunThroughEngine(*Env::Default(), place, op);
        ASSERT_TRUE(status.IsOk()) << status.Message();
        std::size_t replaced = 0;
        for (const auto& [name, inode] : inodes) {
          SCOPED_TRACE(name);
          struct stat st;
          ASSERT_EQ(::stat((place.data + "/" + name).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, mode);
          EXPECT_EQ(st.st_uid, owner);
          EXPECT_EQ(st.st_gid, group);
          if (st.st_ino != inode) ++replaced;
        }
        EXPECT_GE(replaced, op == Op::kPack ? 3u : 1u);
        EXPECT_EQ(Snapshot(place.data).size(), inodes.size()) << Names(Snapshot(place.data));
      }
    }
  }
}

}  // namespace
}  // namespace engine
