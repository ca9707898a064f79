/*
 * Checks how table headers are recognised, read and refused for dBASE and Paradox files. Real
 * fixtures are compared with known values and with the output of px-dump, while SmallDbf and
 * SmallDb build minimal valid tables in memory. Other tests change a few bytes of these, or cut
 * them short, write the result to a scratch file and probe it. A refusal has to name the file
 * offset at fault, so a change to the builders' layout also moves the offsets listed in the cases.
 * The last test covers the choice between the two drivers.
 */
#include "engine/table_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

std::string FixturePath(const std::string& relative) {
  return testing::SharedDir() + "/fixtures/" + relative;
}

// Tests that need the fixtures skip themselves when this is false; those built on SmallDbf and
// SmallDb run regardless.
bool HaveFixtures() { return std::filesystem::is_directory(FixturePath("")); }

// Asks the given driver directly, without the choice by header and extension that ProbeTable
// makes. A failure to open is passed on, so a caller sees it in the same way as a refused header.
Result<TableDescription> ProbePath(const std::string& path, const Driver* kind) {
  auto file = Env::Default()->Open(path, OpenMode::kRead);
  if (!file.IsOk()) return file.status();
  return kind->Probe(*file.Value());
}

// A well-formed level 3 table: fields NAME C10 and QTY N5, two records.
std::vector<std::uint8_t> SmallDbf() {
  // 97 bytes of header: 32 fixed, two field descriptors of 32 each, and the terminator. The rest
  // of the file is appended behind them.
  std::vector<std::uint8_t> b(32 + 2 * 32 + 1, 0);
  b[0] = 0x03;
  b[1] = 124; b[2] = 5; b[3] = 17;
  PutLe32(&b[4], 2);
  PutLe16(&b[8], static_cast<std::uint16_t>(b.size()));
  // The record length is 16: one byte for the deletion mark, ten for NAME and five for QTY. The
  // probe holds this sum against the descriptors.
  PutLe16(&b[10], 1 + 10 + 5);
  // Fills one descriptor: the name at its start, the type at byte 11 and the length at byte 16.
  // Bytes not written remain zero and so end the name.
  auto field = [&](std::size_t at, const char* name, char type, std::uint8_t len) {
    for (std::size_t i = 0; name[i] != 0; ++i) b[at + i] = static_cast<std::uint8_t>(name[i]);
    b[at + 11] = static_cast<std::uint8_t>(type);
    b[at + 16] = len;
  };
  field(32, "NAME", 'C', 10);
  field(64, "QTY", 'N', 5);
  // The terminator stands directly behind the second descriptor, at 32 + 2 * 32 = 96.
  b[96] = 0x0D;
  // Each text has 15 characters and is padded with a blank to the record length of 16. The star
  // marks the second record deleted, yet the header's count of 2 includes it.
  for (const char* rec : {" Alpha        1", "*Beta        22"}) {
    std::string r(rec);
    r.resize(16, ' ');
    b.insert(b.end(), r.begin(), r.end());
  }
  // The end-of-file marker. A probe does not insist on it, as ToleratesWhatRealFilesDo shows.
  b.push_back(0x1A);
  return b;
}

// A well-formed Paradox 5 table without key: fields NAME A10 and QTY long,
// 2 KB blocks, one data block with two records.
std::vector<std::uint8_t> SmallDb() {
  // A header of 2048 bytes followed by one data block of the same size.
  std::vector<std::uint8_t> b(2048 + 2048, 0);
  // The record size is the sum of the field sizes, 10 + 4 = 14. With any other sum the probe
  // refuses the header.
  PutLe16(&b[0x00], 14);
  PutLe16(&b[0x02], 2048);
  // File type 2 is a table without a primary key, and 0 is one with a key. Index files carry other
  // types and are turned away.
  b[0x04] = 2;
  // The block size is given in kilobytes, so 2 stands for 2048 bytes.
  b[0x05] = 2;
  PutLe32(&b[0x06], 2);
  // The table has a single block, so the block fields from here to 0x10 are all 1. Raising only
  // the last of them points beyond the file's blocks and is refused.
  PutLe16(&b[0x0A], 1);
  PutLe16(&b[0x0C], 1);
  PutLe16(&b[0x0E], 1);
  PutLe16(&b[0x10], 1);
  // Two fields. The count of key fields at 0x23 stays zero, which fits file type 2 but would be
  // wrong for type 0.
  PutLe16(&b[0x21], 2);
  // With this value here the table counts as plain as long as 0x5C is zero; ParadoxEncryptionMark
  // changes first one place and then the other.
  PutLe32(&b[0x25], 0xFF00FF00);
  // Version byte 11 is reported as level 50, and 7 as level 40.
  b[0x39] = 11;
  // The field list starts here with a type byte and a size byte per field, so NAME is at 0x78 and
  // QTY at 0x7A.
  std::size_t at = 0x78;
  b[at++] = 0x01; b[at++] = 10;
  b[at++] = 0x04; b[at++] = 4;
  // Passes over four bytes and then four more for each of the two fields, all left zero. The table
  // name begins behind them, at 0x88.
  at += 4 + 2 * 4;
  const std::string table_name = "small.db";
  std::copy(table_name.begin(), table_name.end(), b.begin() + static_cast<long>(at));
  // The name occupies a fixed 79 bytes however short it is, which puts the first field name at
  // 0xD7.
  at += 79;
  for (const char* name : {"NAME", "QTY"}) {
    for (std::size_t i = 0; name[i] != 0; ++i) b[at++] = static_cast<std::uint8_t>(name[i]);
    b[at++] = 0;
  }
  // Block 1: two records, add-data size = one record.
  PutLe16(&b[2048 + 4], 14);
  return b;
}

struct ProbeOk {
  std::string path;
  const Driver* kind;
  // dBASE levels are plain numbers such as 3, 4 and 7; Paradox levels are ten times the version,
  // so 35 means 3.5.
  int level;
  std::uint32_t records;
  std::size_t fields;
  bool memo_or_keyed;  // dBASE: has_memo; Paradox: file type 0
  // Looked at for dBASE only; the Paradox rows set it to false to fill the place.
  bool production_index;
};

TEST(TableProbeTest, RealTablesProbeWithTheirLevel) {
  if (!HaveFixtures()) GTEST_SKIP() << "no fixtures at " << FixturePath("");
  const Driver* d = DbaseDriver();
  const Driver* p = ParadoxDriver();
  const std::vector<ProbeOk> cases = {
      {"dbase/dbd-xbase/ndx-char.dbf", d, 3, 28, 1, false, false},
      {"dbase/dbd-xbase/ndx-date.dbf", d, 3, 297, 1, false, false},
      {"dbase/dbd-xbase/ndx-num.dbf", d, 3, 594, 1, false, false},
      {"dbase/dbd-xbase/test.dbf", d, 3, 3, 5, true, false},
      {"dbase/php-xbase/dBaseIII.dbf", d, 3, 3, 6, true, false},
      {"dbase/php-xbase/dBaseIII_nomemo.dbf", d, 3, 10, 18, false, false},
      {"dbase/php-xbase/dBaseIV.dbf", d, 4, 3, 7, true, false},
      {"dbase/php-xbase/dBaseVII.dbf", d, 7, 3, 12, true, false},
      {"dbase/php-xbase/dBaseVII_double.dbf", d, 7, 5, 1, false, false},
      {"dbase/php-xbase/dBaseVII_int.dbf", d, 7, 6, 1, false, false},
      {"dbase/php-xbase/dBaseVII_ts.dbf", d, 7, 15, 1, false, false},
      {"dbase/ndbfreaderex/TEST_3_512.dbf", d, 3, 4, 7, true, false},
      {"dbase/ndbfreaderex/TEST_4_64.dbf", d, 4, 4, 7, true, false},
      {"dbase/ndbfreaderex/TEST_7_1024.dbf", d, 7, 4, 7, true, false},
      {"dbase/generated/T0.DBF", d, 4, 400, 4, false, true},
      {"dbase/generated/WIDGETS.DBF", d, 4, 500, 6, true, true},
      {"paradox/fields/bcd.db", p, 50, 3, 3, false, false},
      {"paradox/fields/date35.db", p, 35, 3, 1, false, false},
      {"paradox/fields/date4.db", p, 40, 3, 1, false, false},
      {"paradox/fields/date7.db", p, 50, 5, 2, false, false},
      {"paradox/fields/fmemo.db", p, 50, 2, 2, true, false},
      {"paradox/fields/graphic240.db", p, 50, 1, 2, true, false},
      {"paradox/joins/fk4.db", p, 50, 2, 4, true, false},
      {"paradox/joins/two.db", p, 50, 0, 3, true, false},
      {"paradox/joins/indexed.db", p, 70, 0, 1, false, false},
      {"paradox/joins/case.db", p, 40, 1, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto probed = ProbePath(FixturePath(c.path), c.kind);
    ASSERT_TRUE(probed.IsOk()) << probed.status().Message();
    const TableDescription& t = probed.Value();
    EXPECT_STREQ(t.type_name, c.kind->Name());
    EXPECT_EQ(t.level, c.level);
    EXPECT_EQ(t.record_count, c.records);
    EXPECT_EQ(t.fields.size(), c.fields);
    if (c.kind == DbaseDriver()) {
      EXPECT_EQ(t.has_memo, c.memo_or_keyed);
      EXPECT_EQ(t.has_production_index, c.production_index);
    } else {
      // Among these fixtures a keyed table has file type 0 and an unkeyed one type 2, so a single
      // flag decides both this check and the next.
      EXPECT_EQ(t.file_type, c.memo_or_keyed ? 0 : 2);
      EXPECT_EQ(t.key_field_count > 0, c.memo_or_keyed);
      EXPECT_EQ(t.block_size, 2048u);
      EXPECT_FALSE(t.encrypted);
    }
  }
}

TEST(TableProbeTest, DbaseFieldsAndLanguageDriver) {
  if (!HaveFixtures()) GTEST_SKIP() << "no fixtures at " << FixturePath("");
  auto widgets = ProbePath(FixturePath("dbase/generated/WIDGETS.DBF"), DbaseDriver());
  ASSERT_TRUE(widgets.IsOk()) << widgets.status().Message();
  EXPECT_EQ(widgets->version_byte, 0x8B);
  // The length follows from the six fields: 32 + 6 * 32 + 1 = 225.
  EXPECT_EQ(widgets->header_length, 225u);
  EXPECT_EQ(widgets->record_length, 66u);
  EXPECT_EQ(widgets->language_driver, 0x1B);
  ASSERT_EQ(widgets->fields.size(), 6u);
  EXPECT_EQ(widgets->fields[3].name, "PRICE");
  EXPECT_EQ(widgets->fields[3].type, 'N');
  EXPECT_EQ(widgets->fields[3].length, 9);
  EXPECT_EQ(widgets->fields[3].decimals, 2);
  EXPECT_EQ(widgets->fields[5].type, 'M');

  auto level7 = ProbePath(FixturePath("dbase/php-xbase/dBaseVII.dbf"), DbaseDriver());
  ASSERT_TRUE(level7.IsOk()) << level7.status().Message();
  // Level 7 has a longer fixed part and longer descriptors. Twelve fields give 68 + 12 * 48 + 1 =
  // 645, so reading it with the sizes of level 3 would not add up.
  EXPECT_EQ(level7->header_length, 645u);
  EXPECT_EQ(level7->fields[6].name, "AUTO_INC");
  EXPECT_EQ(level7->fields[6].type, '+');
  EXPECT_EQ(level7->fields[9].name, "DATETIME");
  EXPECT_EQ(level7->fields[9].type, '@');
  EXPECT_EQ(level7->fields[9].length, 8);
}

// A name of the table's code page as px-dump writes it in JSON: letters past
// ASCII (the Latin-1 range of the Windows code pages) as \u00XX.
std::string JsonEscapedLatin1(const std::string& name) {
  std::string escaped;
  for (const char c : name) {
    // Where char is signed, a letter past ASCII is negative and would pass for a value below 0x80;
    // the conversion makes 0xE9 count as 233.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      escaped += c;
    } else {
      // Room for the backslash, the u, four hex digits and the closing zero.
      char code[7];
      std::snprintf(code, sizeof code, "\\u%04x", byte);
      escaped += code;
    }
  }
  return escaped;
}

// Every Paradox fixture, against what pxlib makes of its header.
TEST(TableProbeTest, ParadoxHeadersAgreeWithPxDump) {
  if (!HaveFixtures()) GTEST_SKIP() << "no fixtures at " << FixturePath("");
  const std::string px_dump = testing::ToolPath("px-dump");
  if (px_dump.empty()) GTEST_SKIP() << "px-dump is missing";
  int tables = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(FixturePath("paradox"))) {
    std::string ext = entry.path().extension().string();
    // Fixtures are named both .db and .DB. The inner cast is needed because tolower is undefined
    // for negative values other than EOF.
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext != ".db") continue;
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    auto probed = ProbePath(path, ParadoxDriver());
    ASSERT_TRUE(probed.IsOk()) << probed.status().Message();
    const TableDescription& t = probed.Value();
    const auto run = testing::RunTool(px_dump, {path});
    // 127 is the shell's code for a command that cannot be found. Skipping here ends the whole
    // test, not just this table.
    if (run.exit_code == 127 || run.lines.empty()) GTEST_SKIP() << "px-dump does not run";
    // The header's values are all looked up in the first line of output, as text, so numbers are
    // turned into strings before comparing.
    const std::string& head = run.lines.front();
    EXPECT_EQ(testing::JsonScalar(head, "file_type"), std::to_string(t.file_type));
    EXPECT_EQ(testing::JsonScalar(head, "version"), std::to_string(t.level));
    EXPECT_EQ(testing::JsonScalar(head, "block_size"), std::to_string(t.block_size));
    EXPECT_EQ(testing::JsonScalar(head, "record_size"), std::to_string(t.record_length));
    EXPECT_EQ(testing::JsonScalar(head, "header_size"), std::to_string(t.header_length));
    EXPECT_EQ(testing::JsonScalar(head, "records"), std::to_string(t.record_count));
    EXPECT_EQ(testing::JsonScalar(head, "key_fields"), std::to_string(t.key_field_count));
    // Builds the field list as px-dump prints it, spaces included. A field NAME of type 1 and
    // length 10 becomes ["NAME", 1, 10].
    std::string fields = "\"fields\": [";
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      if (i > 0) fields += ", ";
      fields += "[\"" + JsonEscapedLatin1(t.fields[i].name) + "\", " +
                std::to_string(static_cast<unsigned char>(t.fields[i].type)) + ", " +
                std::to_string(t.fields[i].length) + "]";
    }
    // The closing bracket is part of the search. Without it, a list in which px-dump shows further
    // fields after ours would match as well.
    EXPECT_NE(head.find(fields + "]"), std::string::npos) << head << "\nwanted " << fields;
    ++tables;
  }
  // An exact count, so an empty or partly read folder cannot pass. Adding or removing a Paradox
  // fixture means changing this number.
  EXPECT_EQ(tables, 34);
}

TEST(TableProbeTest, EveryDbaseFixtureProbes) {
  if (!HaveFixtures()) GTEST_SKIP() << "no fixtures at " << FixturePath("");
  // Checks acceptance only and goes on after a refusal, so one run names each fixture that fails.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FixturePath("dbase"))) {
    std::string ext = entry.path().extension().string();
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext != ".dbf") continue;
    SCOPED_TRACE(entry.path().string());
    auto probed = ProbePath(entry.path().string(), DbaseDriver());
    EXPECT_TRUE(probed.IsOk()) << probed.status().Message();
  }
}

// A broken header and the refusal it must get. The offset is where the probe places the fault,
// which need not be the byte that was changed.
struct Damage {
  std::string name;
  const Driver* kind;
  std::vector<std::uint8_t> bytes;
  ResultCode code;
  std::uint64_t offset;
};

// Takes the bytes by value, so the well-formed table passed in stays intact for the next case.
template <typename F>
std::vector<std::uint8_t> Changed(std::vector<std::uint8_t> bytes, F change) {
  change(bytes);
  return bytes;
}

TEST(TableProbeTest, DamagedHeadersAreRefusedAndNamed) {
  using B = std::vector<std::uint8_t>;
  const Driver* d = DbaseDriver();
  const Driver* p = ParadoxDriver();
  const B dbf = SmallDbf();
  const B db = SmallDb();
  // For a file cut within the fixed header the offset is the file's length, here 20 or 0x40. Sums
  // are blamed on the field that states the total: with QTY widened to 6 the fields need 1 + 10 +
  // 6 = 17 bytes against the 16 at byte 10, so the offset is 10. A Paradox field is blamed at the
  // start of its entry, so a wrong size in 0x7B is reported at 0x7A.
  const std::vector<Damage> cases = {
      {"empty dbf", d, {}, kCorruptHeader, 0},
      {"dbf truncated in the file header", d, B(dbf.begin(), dbf.begin() + 20), kCorruptHeader,
       20},
      {"dbf truncated in the descriptors", d, B(dbf.begin(), dbf.begin() + 70), kCorruptHeader,
       8},
      {"dbf header length past the end", d,
       Changed(dbf, [](B& b) { PutLe16(&b[8], 4000); }), kCorruptHeader, 8},
      {"dbf header length too short", d, Changed(dbf, [](B& b) { PutLe16(&b[8], 32); }),
       kCorruptHeader, 8},
      {"dbf without 0x0D terminator", d, Changed(dbf, [](B& b) { b[96] = 'X'; }),
       kCorruptHeader, 96},
      {"dbf terminator beyond the header length", d,
       Changed(dbf, [](B& b) { PutLe16(&b[8], 96); }), kCorruptHeader, 96},
      {"dbf field lengths do not add up", d, Changed(dbf, [](B& b) { b[64 + 16] = 6; }),
       kCorruptHeader, 10},
      {"dbf field of length 0", d, Changed(dbf, [](B& b) { b[32 + 16] = 0; }), kCorruptHeader,
       48},
      {"dbf without fields", d, Changed(dbf, [](B& b) { b[32] = 0x0D; }), kCorruptHeader, 32},
      {"FoxPro table", d, Changed(dbf, [](B& b) { b[0] = 0x30; }), kUnsupportedVersion, 0},
      {"FoxPro 2 table with memo", d, Changed(dbf, [](B& b) { b[0] = 0xF5; }),
       kUnsupportedVersion, 0},
      {"dBASE II table", d, Changed(dbf, [](B& b) { b[0] = 0x02; }), kUnsupportedVersion, 0},
      {"text file as dbf", d, B{'h', 'e', 'l', 'l', 'o', '\n'}, kUnknownTableType, 0},
      {"empty db", p, {}, kCorruptHeader, 0},
      {"db truncated in the fixed header", p, B(db.begin(), db.begin() + 0x40), kCorruptHeader,
       0x40},
      {"db bad block size code", p, Changed(db, [](B& b) { b[0x05] = 5; }), kCorruptHeader,
       0x05},
      {"db block size code 0", p, Changed(db, [](B& b) { b[0x05] = 0; }), kCorruptHeader, 0x05},
      {"db header size beyond the file", p,
       Changed(db, [](B& b) { PutLe16(&b[0x02], 0x2000); }), kCorruptHeader, 0x02},
      {"db header cut off", p, B(db.begin(), db.begin() + 1024), kCorruptHeader, 0x02},
      {"db header size below the fixed part", p,
       Changed(db, [](B& b) { PutLe16(&b[0x02], 0x60); }), kCorruptHeader, 0x02},
      {"db record size off", p, Changed(db, [](B& b) { PutLe16(&b[0x00], 15); }),
       kCorruptHeader, 0x00},
      {"db record size beyond a block", p, Changed(db, [](B& b) { PutLe16(&b[0x00], 4000); }),
       kCorruptHeader, 0x00},
      {"db unknown field type", p, Changed(db, [](B& b) { b[0x78] = 0x33; }), kCorruptHeader,
       0x78},
      {"db long field of size 3", p, Changed(db, [](B& b) { b[0x7B] = 3; }), kCorruptHeader,
       0x7A},
      {"db field list past the header", p, Changed(db, [](B& b) { PutLe16(&b[0x21], 900); }),
       kCorruptHeader, 0x21},
      {"db more key fields than fields", p, Changed(db, [](B& b) { PutLe16(&b[0x23], 3); }),
       kCorruptHeader, 0x23},
      {"db keyed without key fields", p, Changed(db, [](B& b) { b[0x04] = 0; }),
       kCorruptHeader, 0x23},
      {"db last block beyond the file blocks", p,
       Changed(db, [](B& b) { PutLe16(&b[0x10], 7); }), kCorruptHeader, 0x10},
      {"primary index given as db", p, Changed(db, [](B& b) { b[0x04] = 1; }),
       kUnknownTableType, 0x04},
      {"secondary index given as db", p, Changed(db, [](B& b) { b[0x04] = 6; }),
       kUnknownTableType, 0x04},
      {"db version byte 2", p, Changed(db, [](B& b) { b[0x39] = 2; }), kUnsupportedVersion,
       0x39},
      {"db version byte 13", p, Changed(db, [](B& b) { b[0x39] = 13; }), kUnsupportedVersion,
       0x39},
      // The record count 2 at byte 4 reads as file type 2; the version byte
      // then gives it away.
      {"dbf given as db", p, dbf, kUnknownTableType, 0x39},
  };
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is reused for every case, and its extension belongs to neither format. The driver
    // is given, so only the bytes can decide.
    const std::string path = dir.File("case.tbl");
    WriteBytes(path, c.bytes);
    auto probed = ProbePath(path, c.kind);
    ASSERT_FALSE(probed.IsOk());
    EXPECT_EQ(probed.Code(), c.code) << probed.status().Message();
    EXPECT_NE(probed.status().Detail().find(path), std::string::npos)
        << probed.status().Detail();
    // The colon closes the number; without it, offset 8 would also be found in a message about
    // offset 80.
    EXPECT_NE(probed.status().Detail().find("offset " + std::to_string(c.offset) + ":"),
              std::string::npos)
        << probed.status().Detail();
    EXPECT_EQ(ReadBytes(path), c.bytes) << "the probe changed the file";
  }
}

// Lists oddities that must not lead to a refusal. The record count is reported as the header
// states it, whether the file holds more records, fewer or none.
TEST(TableProbeTest, ToleratesWhatRealFilesDo) {
  using B = std::vector<std::uint8_t>;
  struct Case {
    std::string name;
    const Driver* kind;
    B bytes;
    std::uint32_t records;
    int level;
  };
  const B dbf = SmallDbf();
  const B db = SmallDb();
  const std::vector<Case> cases = {
      {"dbf as written", DbaseDriver(), dbf, 2, 3},
      {"dbf byte after the terminator", DbaseDriver(),
       Changed(dbf, [](B& b) {
         // One extra zero goes in behind the terminator, and the header length grows from 97 to 98
         // to match. The terminator therefore need not be the header's last byte.
         b.insert(b.begin() + 97, 0x00);
         PutLe16(&b[8], 98);
       }),
       2, 3},
      {"dbf record count above the records there", DbaseDriver(),
       Changed(dbf, [](B& b) { PutLe32(&b[4], 500); }), 500, 3},
      {"dbf record count below the records there", DbaseDriver(),
       Changed(dbf, [](B& b) { PutLe32(&b[4], 1); }), 1, 3},
      {"dbf without records or end marker", DbaseDriver(), B(dbf.begin(), dbf.begin() + 97),
       2, 3},
      {"0x03 with production index flag", DbaseDriver(),
       Changed(dbf, [](B& b) { b[28] = 0x01; }), 2, 4},
      {"db as written", ParadoxDriver(), db, 2, 50},
      {"db version 4.x", ParadoxDriver(), Changed(db, [](B& b) { b[0x39] = 7; }), 2, 40},
      {"db record count above the block's", ParadoxDriver(),
       Changed(db, [](B& b) { PutLe32(&b[0x06], 70); }), 70, 50},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("case.tbl");
    WriteBytes(path, c.bytes);
    auto probed = ProbePath(path, c.kind);
    ASSERT_TRUE(probed.IsOk()) << probed.status().Message();
    EXPECT_EQ(probed->record_count, c.records);
    EXPECT_EQ(probed->level, c.level);
    // No case touches the field list, so each one must still give the same two fields.
    EXPECT_EQ(probed->fields.size(), 2u);
    EXPECT_EQ(probed->fields[0].name, "NAME");
  }
}

TEST(TableProbeTest, ParadoxEncryptionMark) {
  ScratchDir dir;
  const std::string path = dir.File("secret.db");
  std::vector<std::uint8_t> db = SmallDb();
  // SmallDb left 0xFF00FF00 at 0x25, and with that value the mark is read from 0x5C.
  PutLe32(&db[0x5C], 0x2D1A3C4B);
  WriteBytes(path, db);
  auto probed = ProbePath(path, ParadoxDriver());
  ASSERT_TRUE(probed.IsOk()) << probed.status().Message();
  EXPECT_TRUE(probed->encrypted);

  // Clears the first mark before setting the other, so the second probe can find encryption only
  // through the value at 0x25.
  PutLe32(&db[0x5C], 0);
  PutLe32(&db[0x25], 0x11223344);
  WriteBytes(path, db);
  probed = ProbePath(path, ParadoxDriver());
  ASSERT_TRUE(probed.IsOk()) << probed.status().Message();
  EXPECT_TRUE(probed->encrypted);
}

// Every prefix of a table and any junk: a clean refusal, never a crash.
TEST(TableProbeTest, TruncationsAndJunkNeverCrash) {
  ScratchDir dir;
  const std::string path = dir.File("junk.tbl");
  const std::vector<std::pair<const Driver*, std::vector<std::uint8_t>>> tables = {
      {DbaseDriver(), SmallDbf()}, {ParadoxDriver(), SmallDb()}};
  for (const auto& [kind, full] : tables) {
    // Each format keeps its header length in a different place: 97 at byte 8 for dBASE, 2048 at
    // byte 2 for Paradox.
    const auto header_length = GetLe16(&full[kind == DbaseDriver() ? 8 : 2]);
    // Stops short of the full header, so every prefix is incomplete and must be refused. The first
    // 200 lengths are tried one by one, where the fixed fields lie; after that steps of 37 keep
    // the number of files down.
    for (std::size_t n = 0; n < header_length; n += (n < 200 ? 1 : 37)) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      WriteBytes(path, std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
      auto probed = ProbePath(path, kind);
      ASSERT_FALSE(probed.IsOk());
      EXPECT_EQ(probed.Code(), kCorruptHeader) << probed.status().Message();
    }
  }
  // The fixed seed gives the same junk on every run, so a failing round can be repeated.
  std::mt19937 random(20240515);
  for (int round = 0; round < 150; ++round) {
    // Between 0 and 2999 bytes, so empty files and files shorter than a header occur too.
    std::vector<std::uint8_t> junk(random() % 3000);
    for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());
    // Some rounds keep a plausible first byte or file type so that the
    // parsers get past their first check.
    if (!junk.empty() && round % 3 == 0) junk[0] = 0x03;
    // The size check keeps both writes inside the buffer, the farther one being at 0x39.
    if (junk.size() > 0x40 && round % 3 == 1) {
      junk[0x04] = 2;
      junk[0x39] = 11;
    }
    WriteBytes(path, junk);
    for (const Driver* kind : {DbaseDriver(), ParadoxDriver()}) {
      auto probed = ProbePath(path, kind);
      // Random bytes may happen to form an acceptable header, which is no failure. Only refusals
      // are checked further, for a known code and an offset.
      if (probed.IsOk()) continue;
      EXPECT_TRUE(probed.Code() == kCorruptHeader || probed.Code() == kUnknownTableType ||
                  probed.Code() == kUnsupportedVersion)
          << probed.status().Message();
      EXPECT_NE(probed.status().Detail().find("offset "), std::string::npos);
    }
  }
}

// The header chooses the driver; the extension only breaks ties and picks
// the driver that explains a header nobody claims.
TEST(TableProbeTest, TheHeaderChoosesTheDriver) {
  ScratchDir dir;
  std::vector<std::uint8_t> paradox = SmallDb();
  // A record size of 0x83 starts the file with a dBASE version byte.
  std::vector<std::uint8_t> paradox_0x83 = paradox;
  // Changes the low byte of the record size from 14 to 131. The fields still add up to 14, so the
  // Paradox driver is chosen and then refuses the table, which is why this case expects no
  // successful probe.
  paradox_0x83[0] = 0x83;
  const std::vector<std::uint8_t> junk(600, 0xEE);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* driver;  // "" when none is chosen
    // Kept apart from the driver, because a driver can be chosen for a file that it then refuses,
    // as with the junk named .dbf or .db.
    bool probes;
  } cases[] = {
      {"T.DBF", SmallDbf(), "DBASE", true},
      {"T.DB", paradox, "PARADOX", true},
      {"dbase.db", SmallDbf(), "DBASE", true},
      {"paradox.dbf", paradox, "PARADOX", true},
      {"wide.db", paradox_0x83, "PARADOX", false},
      {"junk.dbf", junk, "DBASE", false},
      {"junk.db", junk, "PARADOX", false},
      {"junk.txt", junk, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the file name matters, unlike in the tests above: the same junk goes to DBASE, to
    // PARADOX or to no driver depending on its extension.
    const std::string path = dir.File(c.name);
    WriteBytes(path, c.bytes);
    auto file = Env::Default()->Open(path, OpenMode::kRead);
    ASSERT_TRUE(file.IsOk());
    auto header = ReadHeaderBytes(*file.Value());
    ASSERT_TRUE(header.IsOk());
    auto driver = ChooseDriver(*Env::Default(), path, header.Value());
    if (*c.driver == 0) {
      ASSERT_EQ(driver.Code(), kUnknownTableType);
      EXPECT_NE(driver.status().Detail().find(path), std::string::npos);
      // With no driver chosen there is nothing to probe, so the checks below are passed over.
      continue;
    }
    ASSERT_TRUE(driver.IsOk()) << driver.status().Message();
    EXPECT_STREQ(driver.Value()->Name(), c.driver);
    // Probes without naming a driver, so the type name below shows that the choice made inside
    // agrees with the one ChooseDriver made.
    auto probed = ProbeTable(*Env::Default(), *file.Value());
    EXPECT_EQ(probed.IsOk(), c.probes) << probed.status().Message();
    if (probed.IsOk()) {
      EXPECT_STREQ(probed.Value().type_name, c.driver);
    } else {
      EXPECT_NE(probed.status().Detail().find("offset "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace engine
