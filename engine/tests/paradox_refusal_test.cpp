// What the Paradox driver refuses, and that a refusal changes nothing:
// damaged files, encrypted tables, records out of key order, sort orders
// that cannot be collated, restructures other than the pack. And what the
// check finds in damaged indexes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/env.h"
#include "engine/testing/paradox_writer.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/restructure.h"
#include "engine/table_ops.h"
#include "engine/tests/paradox_test_util.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::Snapshot;
using testing::WriteBytes;

// Locks the table without the header checks of LockTableExclusive, so
// that the driver's own checks meet the damage.
LockedTable Lock(const std::string& path, const EngineOptions& options = {}) {
  // Filled in by hand and passed straight to the driver. If the open fails, the test is marked as
  // failed and the table comes back without a file, so callers must not count on table.file being
  // set.
  LockedTable table;
  table.path = path;
  table.driver = ParadoxDriver();
  table.options = options;
  auto file = Env::Default()->Open(path, OpenMode::kRead);
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function that
  // returns a LockedTable cannot do. Hence the separate test before the file is moved out.
  EXPECT_TRUE(file.IsOk()) << file.status().Message();
  if (file.IsOk()) {
    table.file = std::move(file).Value();
    EXPECT_TRUE(table.file->TryLock(LockMode::kExclusive).IsOk());
  }
  return table;
}

// Passing false leaves out the regenerating of indexes, so a secondary index that does not match
// the table makes the pack fail instead of being rebuilt. The lock lives in a local table, so each
// helper takes its own for one operation.
Status Pack(const std::string& path) {
  LockedTable table = Lock(path);
  return paradox::PackTable(*Env::Default(), table, false);
}
Status Reindex(const std::string& path) {
  LockedTable table = Lock(path);
  return paradox::RegenerateIndexes(*Env::Default(), table);
}
// The options reach the driver through the locked table; a test uses them to shrink the sort
// memory and push the check through a scratch file.
Status Check(const std::string& path, std::vector<std::string>* findings,
             const EngineOptions& options = {}) {
  LockedTable table = Lock(path, options);
  return paradox::CheckTable(*Env::Default(), table, findings);
}

// A keyed table of several blocks with a secondary index and memos.
std::string WriteTable(const ScratchDir& dir, std::size_t records = 300) {
  // The seed is fixed because later tests quote exact findings, such as 18 records in block 1. At
  // 54 bytes a record a 2048-byte block holds at most (2048 - 6) / 54 = 37, so 300 records need at
  // least nine blocks and the chain has the second block that some damages reach for.
  const std::string path = dir.File("T.DB");
  const Status written = paradox::WriteKeyedTable(
      *Env::Default(), path, testing::RandomKeyedSpec(5, 2048, records, 3));
  EXPECT_TRUE(written.IsOk()) << written.Message();
  return path;
}

// Blocks are numbered from 1 and follow the header, whose size is at offset 2; byte 5 gives the
// block size in KB. With a 2048-byte header and 2 KB blocks, block 3 starts at 2048 + 2 * 2 * 1024
// = 6144. Block 0 must not be passed: the unsigned subtraction would wrap.
std::uint64_t BlockOffset(const Bytes& db, std::uint32_t block) {
  return GetLe16(db.data() + 2) + static_cast<std::uint64_t>(block - 1) * db[5] * 1024u;
}

// Each damage leaves pack and reindex refused with `code`, naming the
// file, and every byte of the family as it was.
TEST(ParadoxRefusalTest, DamagedTablesAreRefusedUntouched) {
  struct Case {
    const char* what;
    ResultCode code;
    // Edits the whole file image in memory and may also shorten it.
    std::function<void(Bytes&)> damage;
  };
  // The values are chosen to be impossible whatever the table holds: block 0x7000 is 28672, far
  // past the last one; 0x7FF8 claims 32760 bytes of records in a 2048-byte block; and 0x0900 is
  // 2304, one 2 KB unit and 256 bytes. The record count is moved by one in both directions, since
  // a test for too few alone would miss too many.
  const std::vector<Case> cases = {
      {"first block beyond the file", kCorruptHeader,
       [](Bytes& db) { PutLe16(db.data() + 0x0E, 0x7000); }},
      {"next block beyond the file", kCorruptFile,
       [](Bytes& db) { PutLe16(db.data() + BlockOffset(db, GetLe16(db.data() + 0x0E)), 0x7000); }},
      {"a cycle in the chain", kCorruptFile,
       [](Bytes& db) {
         // The header holds the number of the chain's first block at 0x0E, and a block begins with
         // the number of the next one. Following both gives the second block, whose link is then
         // turned back to the first, so a walk that only follows links would never end.
         const std::uint16_t first = GetLe16(db.data() + 0x0E);
         const std::uint16_t second = GetLe16(db.data() + BlockOffset(db, first));
         PutLe16(db.data() + BlockOffset(db, second), first);
       }},
      {"a back pointer to another block", kCorruptFile,
       [](Bytes& db) {
         // Bytes 2 and 3 of a block name the block before it. The second block is made to name
         // itself instead of the first, while the forward links stay intact, so only a walk that
         // compares both directions notices.
         const std::uint16_t first = GetLe16(db.data() + 0x0E);
         const std::uint16_t second = GetLe16(db.data() + BlockOffset(db, first));
         PutLe16(db.data() + BlockOffset(db, second) + 2, second);
       }},
      {"more records in a block than it holds", kCorruptFile,
       [](Bytes& db) { PutLe16(db.data() + BlockOffset(db, GetLe16(db.data() + 0x0E)) + 4, 0x7FF8); }},
      {"record count above the chain's", kCorruptFile,
       [](Bytes& db) { PutLe32(db.data() + 0x06, GetLe32(db.data() + 0x06) + 1); }},
      {"record count below the chain's", kCorruptFile,
       [](Bytes& db) { PutLe32(db.data() + 0x06, GetLe32(db.data() + 0x06) - 1); }},
      {"header size not whole 2 KB units", kCorruptHeader,
       [](Bytes& db) { PutLe16(db.data() + 0x02, 0x0900); }},
      {"blocks in the header beyond the file", kCorruptHeader,
       [](Bytes& db) { PutLe16(db.data() + 0x0C, GetLe16(db.data() + 0x0C) + 1); }},
      {"the file ends inside a block", kCorruptFile,
       [](Bytes& db) { db.resize(db.size() - 100); }},
      {"block size code 5", kCorruptHeader, [](Bytes& db) { db[0x05] = 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = WriteTable(dir);
    Bytes db = ReadBytes(path);
    c.damage(db);
    WriteBytes(path, db);
    // Taken after the damage is written: the refusals must keep the damaged bytes too, not just
    // the files that were sound.
    const auto before = Snapshot(dir.Path());

    const Status packed = Pack(path);
    EXPECT_EQ(packed.Code(), c.code) << packed.Message();
    EXPECT_NE(packed.Detail().find("T.DB"), std::string::npos) << packed.Message();
    const Status reindexed = Reindex(path);
    EXPECT_EQ(reindexed.Code(), c.code) << reindexed.Message();
    std::vector<std::string> findings;
    // The check must both return the code and describe the fault in its findings; a bare failure
    // would not tell the user what is wrong.
    EXPECT_EQ(Check(path, &findings).Code(), c.code);
    EXPECT_FALSE(findings.empty());
    EXPECT_EQ(Snapshot(dir.Path()), before);
  }
}

// The encryption marks: 0x25 in version 3.x headers, 0x5C (with
// 0xFF00FF00 at 0x25) later. pxlib writes its own encrypted tables the
// same way.
TEST(ParadoxRefusalTest, EncryptedTablesAreRefusedUntouched) {
  struct Case {
    const char* what;
    // Only the mark is written and the records stay in plain form, so the refusal has to come from
    // the header and not from unreadable data.
    std::function<void(Bytes&)> mark;
  };
  const std::vector<Case> cases = {
      {"version 5 mark at 0x5C", [](Bytes& db) { PutLe32(db.data() + 0x5C, 0x1234ABCD); }},
      {"mark at 0x25", [](Bytes& db) { PutLe32(db.data() + 0x25, 0x1234ABCD); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = WriteTable(dir);
    Bytes db = ReadBytes(path);
    c.mark(db);
    WriteBytes(path, db);
    const auto before = Snapshot(dir.Path());
    EXPECT_EQ(Pack(path).Code(), kEncryptedTable);
    EXPECT_EQ(Reindex(path).Code(), kEncryptedTable);
    // The ordinary way in, LockTableExclusive, still opens such a table, so the refusal rests with
    // the pack itself. It must hold with regeneration asked for as well.
    auto table = LockTableExclusive(*Env::Default(), path);
    ASSERT_TRUE(table.IsOk()) << table.status().Message();
    EXPECT_EQ(paradox::PackTable(*Env::Default(), table.Value(), true).Code(), kEncryptedTable);
    EXPECT_EQ(Snapshot(dir.Path()), before);
  }
}

// Records out of key order are reported by a reindex, never re-sorted; a
// pack keeps the chain's order and needs no collation.
TEST(ParadoxRefusalTest, ReindexVerifiesTheKeyOrder) {
  ScratchDir dir;
  const std::string path = WriteTable(dir);
  Bytes db = ReadBytes(path);
  // The offset of the first record in chain order, past the block's 6-byte header. The chain's
  // first block need not be block 1, so it is looked up.
  const std::uint64_t block = BlockOffset(db, GetLe16(db.data() + 0x0E)) + 6;
  const std::uint16_t size = GetLe16(db.data());
  // The first two records change places.
  Bytes first(db.begin() + block, db.begin() + block + size);
  // The second record overwrites the first, which is why the first was saved beforehand. The two
  // ranges adjoin without overlapping.
  std::copy(db.begin() + block + size, db.begin() + block + 2 * size, db.begin() + block);
  std::copy(first.begin(), first.end(), db.begin() + block + size);
  WriteBytes(path, db);
  const auto before = Snapshot(dir.Path());

  const Status reindexed = Reindex(path);
  EXPECT_EQ(reindexed.Code(), kKeyOrderViolated) << reindexed.Message();
  // Records are counted from 1. After the swap the larger key comes first, so the second record is
  // the first one found below its predecessor.
  EXPECT_NE(reindexed.Detail().find("record 2"), std::string::npos) << reindexed.Message();
  EXPECT_EQ(Snapshot(dir.Path()), before);
  std::vector<std::string> findings;
  // The same disorder has another code here: the check reports it as a corrupt index, while the
  // reindex names the key order.
  EXPECT_EQ(Check(path, &findings).Code(), kCorruptIndex);
}

// An alpha key under a sort order without a model: the reindex cannot
// verify or sort it and says so; a table whose alpha values never need
// comparing, and the pack, go ahead.
TEST(ParadoxRefusalTest, UncollatableSortOrdersAreRefusedUntouched) {
  struct Case {
    const char* what;
    std::size_t records;
    const char* file;       // where the sort order id is changed
    bool reindex_refused;
  };
  const std::vector<Case> cases = {
      {"alpha primary key, DBWINWE0", 40, "K.DB", true},
      {"alpha primary key, one record", 1, "K.DB", false},
      {"alpha secondary index, DBWINWE0", 40, "K.X03", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    paradox::KeyedTableSpec layout;
    layout.fields = {{"CODE", paradox::KeyedFieldType::kAlpha, 8},
                   {"N", paradox::KeyedFieldType::kLong, 0},
                   {"CITY", paradox::KeyedFieldType::kAlpha, 10}};
    // The letters alternate between upper and lower case, as in "B0", "a1", "B2", so the order of
    // the keys depends on the collation. With one record there is only "B0" and nothing to compare
    // it with.
    for (std::size_t i = 0; i < c.records; ++i) {
      layout.records.push_back({(i % 2 ? "a" : "B") + std::to_string(i), std::to_string(i),
                              i % 3 ? "Oslo" : "bern"});
    }
    layout.fill = {5, 0};
    layout.free_blocks = 1;
    // Fields are counted from 0 here, so 2 is CITY, while the index file is named after the field
    // counted from 1: K.X03.
    layout.secondaries = {{{2}, "", true}};
    const std::string path = dir.File("K.DB");
    ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path, layout).IsOk());
    testing::SetSortOrder(dir.File(c.file), 64, "DBWINWE0");
    const auto before = Snapshot(dir.Path());

    const Status reindexed = Reindex(path);
    if (c.reindex_refused) {
      EXPECT_EQ(reindexed.Code(), kUnsupportedSortOrder) << reindexed.Message();
      EXPECT_EQ(Snapshot(dir.Path()), before);
    } else {
      EXPECT_TRUE(reindexed.IsOk()) << reindexed.Message();
    }
    // The second round packs a table the first has already packed, so this also covers a pack with
    // nothing left to move. Asking for regeneration must not bring in the need for a collation.
    for (bool regenerate : {false, true}) {
      LockedTable table = Lock(path);
      const Status packed = paradox::PackTable(*Env::Default(), table, regenerate);
      EXPECT_TRUE(packed.IsOk()) << packed.Message();
      std::vector<std::string> findings;
      EXPECT_TRUE(paradox::CheckTable(*Env::Default(), table, &findings).IsOk()) << findings.size();
    }
  }
}

// Damage inside the indexes is found by the check and mended by a reindex.
// A stale hint is no damage: the check notes it and passes the table.
TEST(ParadoxRefusalTest, CheckFindsDamagedIndexesAndReindexMendsThem) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(Bytes&)> damage;
    // The numbers in the .PX texts follow from the flipped bits: a count of 18 with bit 0x01
    // flipped reads 19, and block 1 with bit 0x02 flipped reads 3.
    const char* finding;  // text one finding holds
    ResultCode code = kCorruptIndex;
  };
  // Offsets inside the first block (header 2048 bytes, block 1 first in
  // the index files the engine writes).
  const std::vector<Case> cases = {
      {"a hint names another block", "T.X02",
       [](Bytes& x) {
         // The block hint ends the index record with its low byte last, so flipping the lowest bit
         // there names a neighbouring block number and leaves the indexed value and the primary
         // key alone.
         const std::uint16_t size = GetLe16(x.data());
         x[2048 + 6 + size - 1] ^= 0x01;
       },
       "T.X02: 1 hints name another block than their record's", kOk},
      {"an indexed value differs from the record", "T.XG0",
       [](Bytes& x) { x[2048 + 6 + GetLe16(x.data()) * 3 + 1] ^= 0x01; },
       "T.XG0: 1 records of the table have no matching index record, "
       "and 1 index records match no record"},
      {"an index record is missing", "T.X02",
       [](Bytes& x) {
         // Bytes 4 and 5 of a block tell how far its records reach. Taking off one record size
         // drops the block's last record without moving a byte.
         PutLe16(x.data() + 2048 + 4, static_cast<std::uint16_t>(GetLe16(x.data() + 2048 + 4) - GetLe16(x.data())));
         // The header's record count goes down with it, so that the index file agrees with itself
         // and only the comparison with the table can show the loss.
         PutLe32(x.data() + 6, GetLe32(x.data() + 6) - 1);
       },
       "T.X02: 1 records of the table have no matching index record, "
       "and 0 index records match no record"},
      {"a .PX entry counts too many records", "T.PX",
       [](Bytes& px) { px[2048 + 6 + GetLe16(px.data()) - 3] ^= 0x01; },
       "T.PX: entry 1 counts 19 records, block 1 holds 18"},
      {"a .PX entry points to another block", "T.PX",
       [](Bytes& px) { px[2048 + 6 + GetLe16(px.data()) - 5] ^= 0x02; },
       "T.PX: entry 1 points to block 3, the chain has block 1 there"},
      {"the tree of a secondary index lost an entry", "T.Y02",
       [](Bytes& y) {
         // The same shortening in the tree drops its last entry, so it lists three of the index's
         // four data blocks.
         PutLe16(y.data() + 2048 + 4, static_cast<std::uint16_t>(GetLe16(y.data() + 2048 + 4) - GetLe16(y.data())));
       },
       "T.Y02: the index lists 3 data blocks, the chain has 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = WriteTable(dir);
    Bytes bytes = ReadBytes(dir.File(c.file));
    c.damage(bytes);
    WriteBytes(dir.File(c.file), bytes);
    std::vector<std::string> findings;
    EXPECT_EQ(Check(path, &findings).Code(), c.code);
    ASSERT_FALSE(findings.empty());
    std::string joined;
    for (const std::string& f : findings) joined += f + "\n";
    EXPECT_NE(joined.find(c.finding), std::string::npos) << joined;
    {
      // Sorting through a scratch file, beside the table or, when its
      // directory is read-only, elsewhere, finds the same and leaves nothing.
      const auto before = Snapshot(dir.Path());
      // A limit this small makes even the 300 records of this table pass the sort memory.
      const EngineOptions small = testing::SortMemoryOf(64);
      for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only directory" : "writable directory");
        const auto write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        // The writable round comes first and the read-only one last, so the loop leaves the
        // directory without write permission. The checks inside are EXPECTs, which let a failing
        // round go on to the line that restores it.
        fs::permissions(dir.Path(), write, read_only ? fs::perm_options::remove : fs::perm_options::add);
        std::vector<std::string> sorted_apart;
        EXPECT_EQ(Check(path, &sorted_apart, small).Code(), c.code);
        EXPECT_EQ(sorted_apart, findings);
      }
      // The reindex below has to write into this directory again.
      fs::permissions(dir.Path(), fs::perms::owner_write, fs::perm_options::add);
      EXPECT_EQ(Snapshot(dir.Path()), before);
    }
    // This runs for the stale hint too, which the check had passed: the reindex must cope with
    // every case in the list.
    const Status reindexed = Reindex(path);
    ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
    findings.clear();
    EXPECT_TRUE(Check(path, &findings).IsOk()) << (findings.empty() ? "" : findings[0]);
  }
}

// A pack needs the secondary indexes to match the table; one out of date
// stops it before anything changes.
TEST(ParadoxRefusalTest, PackRefusesAnOutOfDateSecondaryIndex) {
  ScratchDir dir;
  const std::string path = WriteTable(dir);
  Bytes x = ReadBytes(dir.File("T.X02"));
  // The record ends in a four-byte primary key and a two-byte hint, so size - 6 is the key's first
  // byte. Flipping 0x40 there shifts the key by 2^30, far from the IDs in the table.
  const std::uint16_t size = GetLe16(x.data());
  // The primary key inside the first index record names no record.
  x[2048 + 6 + size - 6] ^= 0x40;
  WriteBytes(dir.File("T.X02"), x);
  const auto before = Snapshot(dir.Path());
  const Status packed = Pack(path);
  EXPECT_EQ(packed.Code(), kCorruptIndex) << packed.Message();
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST(ParadoxRefusalTest, OnlyThePackDescriptorIsAccepted) {
  // The smallest accepted descriptor: the table name from byte 0, the driver name from byte 261,
  // the flag 0xFFFF at 620 and zeros elsewhere. Each case changes one thing in a fresh copy.
  auto pack = [] {
    Bytes d(paradox::kRestructureDescriptorSize, 0);
    const std::string name = "CUSTOMER.DB";
    std::copy(name.begin(), name.end(), d.begin());
    const std::string driver = "PARADOX";
    std::copy(driver.begin(), driver.end(), d.begin() + 261);
    PutLe16(d.data() + 620, 0xFFFF);
    return d;
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    bool accepted;
  };
  // The name cases meet at byte 260. A name of 260 characters fills bytes 0 to 259 and keeps the
  // zero that ends it; with 261 that zero is gone and the name runs into the driver's. The short
  // descriptor stops at 600, before the flag.
  const std::vector<Case> cases = {
      {"the pack", [](Bytes&) {}, true},
      {"a name of 260 characters", [](Bytes& d) { std::fill(d.begin(), d.begin() + 260, 'N'); }, true},
      {"no pack flag", [](Bytes& d) { PutLe16(d.data() + 620, 0); }, false},
      {"another flag value", [](Bytes& d) { PutLe16(d.data() + 620, 1); }, false},
      {"another driver", [](Bytes& d) { d[261] = 'X'; }, false},
      {"a field change", [](Bytes& d) { d[300] = 1; }, false},
      {"a byte after the flag", [](Bytes& d) { d[681] = 1; }, false},
      {"bytes after the name", [](Bytes& d) { d[100] = 'Z'; }, false},
      {"no name", [](Bytes& d) { std::fill(d.begin(), d.begin() + 20, 0); }, false},
      {"a name without end", [](Bytes& d) { std::fill(d.begin(), d.begin() + 261, 'N'); }, false},
      {"a short descriptor", [](Bytes& d) { d.resize(600); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes d = pack();
    c.change(d);
    const Status status = paradox::CheckPackDescriptor(d.data(), d.size());
    if (c.accepted) {
      EXPECT_TRUE(status.IsOk()) << status.Message();
    } else {
      EXPECT_EQ(status.Code(), kNotSupported);
      EXPECT_NE(status.Message().find("not supported"), std::string::npos);
    }
  }
}

// A composite index that ignores case holds its alpha fields upper-cased.
// Check passes it with a note; a value that differs in more than case is a
// fault still.
TEST(ParadoxRefusalTest, CheckPassesACompositeIndexThatIgnoresCase) {
  ScratchDir dir;
  const std::string path = dir.File("T.DB");
  paradox::KeyedTableSpec layout;
  layout.fields = {{"ID", paradox::KeyedFieldType::kLong, 4},
                   {"CITY", paradox::KeyedFieldType::kAlpha, 10},
                   {"QTY", paradox::KeyedFieldType::kLong, 4}};
  // All records share one city, so QTY alone orders the index, and it falls from 999 to 960 while
  // ID rises from 1 to 40.
  for (int i = 1; i <= 40; ++i) {
    layout.records.push_back({std::to_string(i), "Oslo-nord", std::to_string(1000 - i)});
  }
  layout.secondaries = {{{1, 2}, "CityQty", true}};
  ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path, layout).IsOk());
  // Overwrites in place, so both texts must have the same length; a longer one would run into the
  // next field. The search starts after the 2048-byte header and goes on one byte past each hit.
  const auto replace_after_header = [&](const std::string& file, const std::string& from,
                                        const std::string& to) {
    Bytes bytes = ReadBytes(dir.File(file));
    int replaced = 0;
    for (auto at = std::search(bytes.begin() + 2048, bytes.end(), from.begin(), from.end());
         at != bytes.end(); at = std::search(at + 1, bytes.end(), from.begin(), from.end())) {
      std::copy(to.begin(), to.end(), at);
      ++replaced;
    }
    WriteBytes(dir.File(file), bytes);
    return replaced;
  };
  // One hit for each of the 40 records shows that the whole index was changed. The tree's hits are
  // not counted, because it holds an entry for each data block and not for each record.
  EXPECT_EQ(replace_after_header("T.XG0", "Oslo-nord", "OSLO-NORD"), 40);
  replace_after_header("T.YG0", "Oslo-nord", "OSLO-NORD");
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(path, &findings).IsOk()) << testing::Joined(findings);
  // One note stands for the whole index, although all 40 values differ from their records in case.
  ASSERT_EQ(findings.size(), 1u) << testing::Joined(findings);
  EXPECT_NE(findings[0].find("T.XG0: the index ignores case"), std::string::npos) << findings[0];

  Bytes x = ReadBytes(dir.File("T.XG0"));
  // The fifth character is changed next, giving "OSLO_NORD". The record's "Oslo-nord" becomes
  // "OSLO-NORD" in upper case, so ignoring case no longer explains the difference.
  const std::string upper = "OSLO-NORD";
  const auto at = std::search(x.begin() + 2048, x.end(), upper.begin(), upper.end());
  ASSERT_NE(at, x.end());
  *(at + 4) = '_';
  WriteBytes(dir.File("T.XG0"), x);
  findings.clear();
  EXPECT_EQ(Check(path, &findings).Code(), kCorruptIndex) << testing::Joined(findings);
}

}  // namespace
}  // namespace engine
