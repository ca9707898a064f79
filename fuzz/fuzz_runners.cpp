/*
 * Runs one fuzz input against the table engine and returns a text for a broken promise, or an
 * empty string for a pass. RunInput hands whole tables to RunTable, expressions to
 * RunKeyExpression and alias files to RunConfig; for the other targets the first byte picks a
 * Family, whose files RunFamily lays out around the input before calling RunTable. The families
 * are built together on first use and then shared unchanged. WriteSeeds makes starting inputs
 * whose selector bytes follow the order of those families, so the two have to change together.
 */
#include "fuzz/fuzz_runners.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "engine/config.h"
#include "engine/xbase/key_expression.h"
#include "engine/base/env.h"
#include "engine/testing/paradox_writer.h"
#include "engine/table_ops.h"
#include "engine/table_probe.h"
#include "engine/testing/fox_writer.h"
#include "engine/testing/writer.h"

namespace engine::fuzz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;

// A fresh directory in RAM where there is one; removed with its contents.
class Scratch {
 public:
  // Does not throw on a failed mkdtemp: path_ then stays empty, and callers test Ok() before they
  // use the directory.
  Scratch() {
    std::string root = "/dev/shm";
    if (::access(root.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      // A TMPDIR that is set but empty counts as unset; otherwise the pattern would begin at the
      // file system's root.
      root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = root + "/tablesmith-fuzz-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern holds the real name only after
    // the call succeeds.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    // The error code selects the overload of remove_all that reports instead of throwing, since an
    // exception leaving a destructor would end the process.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, while the other object still used it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool Ok() const { return !path_.empty(); }
  // Needs Ok(): with an empty path_ the result would be "/name", a file in the root directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as no bytes, so the result does not tell a missing file from
// an empty one.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file, so a shorter content leaves no tail of an earlier one.
void WriteAll(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The regular files of a directory (not of its subdirectories).
Files Snapshot(const std::string& dir) {
  // Being a map from name to content, two snapshots differ when a file was added, removed or
  // renamed as well as when a byte changed. RunTable relies on this to compare with a plain !=.
  Files files;
  // With the error code, a directory that cannot be opened gives an empty map instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadAll(entry.path().string());
  }
  return files;
}

// A fixed table family; `input` names the file that the fuzz input becomes.
struct Family {
  std::string table;  // the table file's name
  // Also the exact name under which RunFamily writes the input, so it has to be the name by which
  // the engine would find that companion.
  std::string input;
  Files files;        // every other file of the family
};

std::string SharedDir() {
#ifdef TABLESMITH_SHARED_DIR
  return TABLESMITH_SHARED_DIR;
#else
  return "";
#endif
}

std::string FixtureDir(const std::string& sub) {
  const std::string dir = SharedDir() + "/fixtures/" + sub;
  // SharedDir() is tested too because without it dir would be "/fixtures/...", a path that might
  // exist on the machine. An empty result tells callers to do without fixtures.
  return !SharedDir().empty() && fs::is_directory(dir) ? dir : "";
}

Files ReadDir(const std::string& dir) { return Snapshot(dir); }

// A dBASE table with memos made by the engine's writer.
Files WriterDbase(int level, std::uint16_t memo_block_size) {
  Scratch dir;
  DbaseTableSpec layout;
  layout.level = level;
  layout.memo_block_size = memo_block_size;
  layout.fields = {{"NAME", 'C', 12, 0}, {"QTY", 'N', 6, 0}, {"PRICE", 'N', 9, 2},
                 {"DUE", 'D', 8, 0},   {"OK", 'L', 1, 0},  {"NOTE", 'M', 10, 0}};
  for (int i = 0; i < 24; ++i) {
    RecordSpec record;
    record.values = {"item" + std::to_string(i), std::to_string(i * 7), std::to_string(i) + ".25",
                     "2024" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "15",
                     i % 2 ? "T" : "F",
                     i % 3 == 0 ? std::string(40 + i * 37, static_cast<char>('a' + i)) : ""};
    // Records 2, 7, 12, 17 and 22 are deleted, which gives a pack something to drop; record 12 is
    // deleted and has a memo as well.
    record.deleted = i % 5 == 2;
    layout.records.push_back(record);
  }
  // Failure is reported as an empty map. Ok() is tested first, before dir / "M.DBF" can name a
  // path outside the scratch directory.
  if (!dir.Ok() || !WriteDbaseTable(*Env::Default(), dir / "M.DBF", layout).IsOk()) return {};
  return ReadDir(dir.Path());
}

// A keyed Paradox table with a memo field and two secondary indexes.
Files WriterParadoxKeyed(int level, std::uint32_t block_size) {
  Scratch dir;
  using paradox::KeyedFieldType;
  paradox::KeyedTableSpec layout;
  layout.level = level;
  layout.block_size = block_size;
  layout.fields = {{"ID", KeyedFieldType::kLong, 0},
                 {"NAME", KeyedFieldType::kAlpha, 14},
                 {"AMOUNT", KeyedFieldType::kNumber, 0},
                 {"CODE", KeyedFieldType::kShort, 0},
                 {"NOTE", KeyedFieldType::kMemo, 10}};
  for (int i = 0; i < 40; ++i) {
    // 13 and 41 share no factor, so the 40 values of i * 13 % 41 are distinct and the IDs form a
    // unique key between -20 and 20. They come out of order: -20, -7, 6, 19, -9 for the first
    // five. The names and codes repeat, so the secondary indexes meet equal values.
    layout.records.push_back({std::to_string(i * 13 % 41 - 20), "name" + std::to_string(i % 9),
                            std::to_string(i * 3) + ".5", std::to_string(i % 6),
                            i % 4 == 0 ? std::string(30 + i * 11, static_cast<char>('A' + i % 26)) : ""});
  }
  layout.fill = {3, 0};
  layout.free_blocks = 1;
  // The positions count from zero: 3 and 2 are CODE and AMOUNT, as the index name says, and 1 is
  // NAME.
  layout.secondaries = {{{1}, "", true}, {{3, 2}, "codeamount", true}};
  if (!dir.Ok() || !paradox::WriteKeyedTable(*Env::Default(), dir / "K.DB", layout).IsOk()) return {};
  return ReadDir(dir.Path());
}

// A FoxPro table with memos and a structural .CDX of five tags, filled by
// the engine's reindex. Version 0xF5 keeps its memo blocks as digits.
// With `with_idx`, a compact NAMES.IDX on UPPER(NAME)+STR(QTY,6) beside it,
// which the reindex fills as the table's own.
Files WriterFox(std::uint8_t version, std::uint16_t block_size, bool with_idx = false) {
  Scratch dir;
  testing::FoxTable table;
  table.version = version;
  table.block_size = block_size;
  table.structural_index_flag = true;
  // Decides the width of the memo field, 4 or 10 bytes, and whether the table has the ID field.
  // The field, its value in each record and its tag hang on this one flag and have to stay in
  // step.
  const bool visual = version != 0xF5;
  table.fields = {{"NAME", 'C', 12}, {"QTY", 'N', 6}, {"DUE", 'D', 8}, {"OK", 'L', 1},
                  {"NOTE", 'M', static_cast<std::uint8_t>(visual ? 4 : 10)}};
  if (visual) table.fields.push_back({"ID", 'I', 4});
  for (int i = 0; i < 30; ++i) {
    testing::FoxRecord record;
    record.deleted = i % 4 == 1;
    // Names repeat after 11 records and QTY runs from -50 to 153, so the index keys include
    // duplicates and negative numbers.
    record.values = {"item" + std::to_string(i % 11), std::to_string(i * 7 - 50),
                     "2024" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "15",
                     i % 2 ? "T" : "F",
                     i % 3 == 0 ? std::string(20 + i * 9, static_cast<char>('a' + i % 26)) : ""};
    if (visual) record.values.push_back(testing::FoxInteger(i - 7));
    table.records.push_back(std::move(record));
  }
  table.orphan_memos = {"old text"};
  // The third value is the key's width and has to agree with the expression: NAME+DTOS(DUE) is 12
  // + 8 = 20 bytes.
  std::vector<testing::FoxTag> tags = {{"NAME", "UPPER(NAME)", 12}, {"QTY", "QTY", 8},
                                       {"DUE", "DUE", 8, 0x60, "", true}, {"OK", "OK", 1, 0x60, "!DELETED()"},
                                       {"KEY", "NAME+DTOS(DUE)", 20, 0x61}};
  if (visual) tags.push_back({"ID", "ID", 4, 0x64});
  const testing::FoxFiles files = testing::BuildFoxTable(table);
  if (!dir.Ok()) return {};
  // The table, memo and index files all have to be in place before the lock below, because the
  // reindex fills index files that exist already and are still empty.
  WriteAll(dir / "F.DBF", Bytes(files.dbf.begin(), files.dbf.end()));
  WriteAll(dir / "F.FPT", Bytes(files.fpt.begin(), files.fpt.end()));
  WriteAll(dir / "F.CDX", testing::EmptyCdx(tags));
  // The width 18 is 12 bytes of NAME plus the 6 digits that STR(QTY,6) makes.
  if (with_idx) WriteAll(dir / "NAMES.IDX", testing::EmptyIdx({"", "UPPER(NAME)+STR(QTY,6)", 18}));
  auto locked = LockTableExclusive(*Env::Default(), dir / "F.DBF");
  // A refused lock or a failed reindex gives an empty map, so no family is built around
  // half-filled indexes; FixedFamilies skips such a version.
  if (!locked.IsOk() || !RegenerateIndexes(*Env::Default(), locked.Value()).IsOk()) return {};
  return ReadDir(dir.Path());
}

// An unkeyed Paradox table made by the engine's writer.
Files WriterParadoxPlain(int level, std::uint32_t block_size) {
  Scratch dir;
  ParadoxTableSpec layout;
  layout.level = level;
  layout.block_size = block_size;
  layout.fields = {{"NAME", ParadoxFieldType::kAlpha, 10}, {"BORN", ParadoxFieldType::kDate, 0},
                 {"N", ParadoxFieldType::kShort, 0},     {"L", ParadoxFieldType::kLong, 0},
                 {"X", ParadoxFieldType::kNumber, 0},    {"OK", ParadoxFieldType::kLogical, 0}};
  for (int i = 0; i < 30; ++i) {
    // Only the last digit of the date varies, from 1 to 9, so the dates stay within 19990601 to
    // 19990609 and need no padding.
    layout.records.push_back({"p" + std::to_string(i), "1999060" + std::to_string(i % 9 + 1),
                            std::to_string(i - 5), std::to_string(i * 1000), std::to_string(i) + ".5",
                            i % 2 ? "T" : "F"});
  }
  if (!dir.Ok() || !WriteParadoxTable(*Env::Default(), dir / "P.DB", layout).IsOk()) return {};
  return ReadDir(dir.Path());
}

Family MakeFamily(Files files, const std::string& table, const std::string& input) {
  Family family{table, input, std::move(files)};
  // The input's own file is dropped so that a snapshot of the family never supplies a valid
  // version of it. Erasing a name that is not there does nothing, which is the case for the nearby
  // indexes.
  family.files.erase(input);
  return family;
}

// The fixed families of each target, by selector. Built once.
struct Families {
  // The position in each vector is the selector. Saved inputs choose by first byte modulo the
  // vector's size, so adding a family can move them: byte 4 means family 1 among three, but family
  // 0 among four.
  std::vector<Family> dbt, mdx, ndx, nearby, companion, fpt, cdx, idx;
};

const Families& FixedFamilies() {
  // Initialised once, even with several threads, on the first call for any target. The object is
  // never deleted, so no destructor runs at exit, and the static pointer keeps it reachable for
  // the leak checker.
  static const Families* families = [] {
    auto* f = new Families;
    // WriteSeeds repeats these three level and block size pairs by index; a change of order or
    // values here has to be made there too.
    f->dbt.push_back(MakeFamily(WriterDbase(3, 512), "M.DBF", "M.DBT"));
    f->dbt.push_back(MakeFamily(WriterDbase(4, 512), "M.DBF", "M.DBT"));
    f->dbt.push_back(MakeFamily(WriterDbase(4, 64), "M.DBF", "M.DBT"));
    // Without the fixtures the mdx and ndx vectors stay empty, and TargetAvailable then returns
    // false for them.
    if (const std::string dir = FixtureDir("dbase/generated"); !dir.empty()) {
      Files t0 = {{"T0.DBF", ReadAll(dir + "/T0.DBF")}};
      f->mdx.push_back(MakeFamily(t0, "T0.DBF", "T0.MDX"));
      Files widgets = {{"WIDGETS.DBF", ReadAll(dir + "/WIDGETS.DBF")},
                       {"WIDGETS.DBT", ReadAll(dir + "/WIDGETS.DBT")}};
      f->mdx.push_back(MakeFamily(widgets, "WIDGETS.DBF", "WIDGETS.MDX"));
    }
    if (const std::string dir = FixtureDir("dbase/dbd-xbase"); !dir.empty()) {
      for (const std::string stem : {"ndx-char", "ndx-date", "ndx-num"}) {
        // The .inf spells the extension as .NDX while the input is written as .ndx, so on a
        // case-sensitive file system the index is found only by a match that ignores case.
        const std::string inf = "[dbase III+ indexes]\r\nNDX1=" + stem + ".NDX\r\n";
        Files files = {{stem + ".dbf", ReadAll(dir + "/" + stem + ".dbf")},
                       {stem + ".inf", Bytes(inf.begin(), inf.end())}};
        f->ndx.push_back(MakeFamily(files, stem + ".dbf", stem + ".ndx"));
      }
    }
    // An index file of each kind that no header or .INF names, beside a
    // table whose fields its keys may or may not name.
    const Files memo_table = WriterDbase(4, 512);
    // This order gives the selectors 0 to 4 and has to match the kinds list in WriteSeeds, which
    // also uses 2 for .NTX and 3 for .IDX directly.
    for (const char* name : {"NEAR.NDX", "NEAR.MDX", "NEAR.NTX", "NEAR.IDX", "NEAR.CDX"}) {
      Files files = memo_table;
      f->nearby.push_back(MakeFamily(files, "M.DBF", name));
    }
    const Files keyed = WriterParadoxKeyed(50, 1024);
    // The map iterates in name order, so the selectors follow the sorted names of the companions.
    // A file more or less from WriterParadoxKeyed shifts those after it.
    for (const auto& [name, bytes] : keyed) {
      if (name != "K.DB") f->companion.push_back(MakeFamily(keyed, "K.DB", name));
    }
    // WriteSeeds picks the same version and block size pairs by index when it makes the seeds for
    // these targets.
    for (const auto& [version, block_size] : {std::pair<std::uint8_t, std::uint16_t>{0x30, 64},
                                              {0x31, 512}, {0xF5, 33}}) {
      const Files fox = WriterFox(version, block_size);
      if (fox.empty()) continue;
      f->fpt.push_back(MakeFamily(fox, "F.DBF", "F.FPT"));
      f->cdx.push_back(MakeFamily(fox, "F.DBF", "F.CDX"));
      const Files with_idx = WriterFox(version, block_size, true);
      if (!with_idx.empty()) f->idx.push_back(MakeFamily(with_idx, "F.DBF", "NAMES.IDX"));
    }
    return f;
  }();
  return *families;
}

// Returns null for targets that need no family, without building any. A new target with families
// needs a case here, since the default would make RunInput pass over its inputs.
const std::vector<Family>* FamiliesOf(Target target) {
  switch (target) {
    case Target::kDbt: return &FixedFamilies().dbt;
    case Target::kMdx: return &FixedFamilies().mdx;
    case Target::kNdx: return &FixedFamilies().ndx;
    case Target::kNearbyIndex: return &FixedFamilies().nearby;
    case Target::kParadoxCompanion: return &FixedFamilies().companion;
    case Target::kFpt: return &FixedFamilies().fpt;
    case Target::kCdx: return &FixedFamilies().cdx;
    case Target::kIdx: return &FixedFamilies().idx;
    default: return nullptr;
  }
}

std::string Describe(const std::string& what, const Status& status) {
  return what + ": " + status.Message();
}

// Probe, copy, exclusive open, describe, check, reindex and pack of the
// table family in `dir`.
std::string RunTable(const Scratch& dir, const std::string& table) {
  Env& env = *Env::Default();
  const std::string path = dir / table;
  // The file lives only as long as this if statement, so the read handle is gone before the copy
  // and the exclusive open.
  if (auto file = env.Open(path, OpenMode::kRead); file.IsOk()) (void)ProbeTable(env, *file.Value());

  const std::string copies = dir / "copy";
  // The copy goes into a subdirectory because Snapshot skips those; its files would otherwise
  // count as changes to the source.
  fs::create_directory(copies);
  const Files original = Snapshot(dir.Path());
  if (auto driver = DriverOfTable(env, path); driver.IsOk()) {
    (void)CopyTable(env, path, *driver.Value(), copies + "/COPY", false);
  }
  if (Snapshot(dir.Path()) != original) return "a copy changed its source";

  auto locked = LockTableExclusive(env, path);
  if (!locked.IsOk()) {
    // The copy was already found harmless, so a difference here comes from the open itself. A
    // refusal with unchanged files is a pass and ends the run.
    if (Snapshot(dir.Path()) != original) return Describe("a refused open changed the files", locked.status());
    return "";
  }
  LockedTable& handle = locked.Value();
  // Taken before the reindex and the pack, as the count of live records that the pack has to
  // preserve.
  auto before = DescribeFamily(env, handle);
  std::vector<std::string> findings;
  (void)CheckTable(env, handle, &findings);

  // A new starting point after the open, describe and check, so that a difference below is put
  // down to the reindex alone.
  Files files = Snapshot(dir.Path());
  // A failed reindex that left the files alone does not end the run; the pack is tried all the
  // same.
  if (const Status reindexed = RegenerateIndexes(env, handle); !reindexed.IsOk()) {
    if (Snapshot(dir.Path()) != files) return Describe("a failed reindex changed the files", reindexed);
  }
  // Needed again because a successful reindex may rewrite index files, which would otherwise look
  // like the work of a failed pack.
  files = Snapshot(dir.Path());
  const Status packed = PackTable(env, handle, true);
  if (!packed.IsOk()) {
    if (Snapshot(dir.Path()) != files) return Describe("a failed pack changed the files", packed);
    return "";
  }
  auto after = DescribeFamily(env, handle);
  // Compared only if the table could be described beforehand. If it could, failing to describe it
  // after the pack is a finding too; with 5 live records before and 4 after, the text reads "a
  // pack kept 4 of 5 live records".
  if (before.IsOk() && (!after.IsOk() || after->live_records != before->live_records)) {
    return "a pack kept " + (after.IsOk() ? std::to_string(after->live_records) : after.status().Message()) +
           " of " + std::to_string(before->live_records) + " live records";
  }
  // The second check runs over the packed files for its crashes alone; what it finds is not
  // reported.
  findings.clear();
  (void)CheckTable(env, handle, &findings);
  return "";
}

std::string RunFamily(const Family& family, std::span<const std::uint8_t> input) {
  Scratch dir;
  // Without a scratch directory nothing can be tested, and that is no promise broken by the
  // engine, so it counts as a pass.
  if (!dir.Ok()) return "";
  for (const auto& [name, bytes] : family.files) WriteAll(dir / name, bytes);
  WriteAll(dir / family.input, input);
  return RunTable(dir, family.table);
}

// The fields and a record of the key expression target.
const std::vector<FieldInfo>& ExpressionFields() {
  static const std::vector<FieldInfo> fields = {
      {"NAME", 'C', 12, 0}, {"QTY", 'N', 6, 0}, {"PRICE", 'N', 9, 2}, {"DUE", 'D', 8, 0},
      {"OK", 'L', 1, 0},    {"RATE", 'F', 10, 3}, {"CODE", 'I', 4, 0}};
  return fields;
}

const std::string& ExpressionRecord() {
  // One leading byte for the deletion flag plus 12 + 6 + 9 + 8 + 1 + 10 + 4 for the fields makes
  // 51 bytes, which RunKeyExpression compares with RecordLength(). The explicit length 4 is needed
  // because the bytes contain zeros, where a plain literal would end.
  static const std::string record =
      std::string(" Widget Mk II    42  1234.5020240131T     3.142") + std::string("\x07\x00\x00\x80", 4);
  return record;
}

// FoxPro's: its I, Y and B fields are little-endian numbers.
const std::vector<FieldInfo>& FoxExpressionFields() {
  static const std::vector<FieldInfo> fields = {
      {"NAME", 'C', 12, 0}, {"QTY", 'N', 6, 0}, {"PRICE", 'Y', 8, 4}, {"DUE", 'D', 8, 0},
      {"OK", 'L', 1, 0},    {"RATE", 'B', 8, 3}, {"CODE", 'I', 4, 0}};
  return fields;
}

const std::string& FoxExpressionRecord() {
  // 1 + 12 + 6 + 8 + 8 + 1 + 8 + 4 = 48 bytes, in the order of FoxExpressionFields. The binary
  // parts carry their lengths because they contain zero bytes or have to fill their field exactly.
  static const std::string record =
      std::string(" Widget Mk II    42") + std::string("\x39\x30\0\0\0\0\0\0", 8) + "20240131T" +
      std::string("\0\0\0\0\0\0\xf8\x3f", 8) + std::string("\xf9\xff\xff\xff", 4);
  return record;
}

std::string RunKeyExpression(std::span<const std::uint8_t> input, ExpressionDialect dialect) {
  const auto* begin = reinterpret_cast<const char*>(input.data());
  // Without a zero byte the whole input is the expression, and the overlay below is empty.
  const std::size_t text_size = std::find(input.begin(), input.end(), 0) - input.begin();
  const bool fox = dialect == ExpressionDialect::kFoxPro;
  auto expression = KeyExpression::Parse(std::string_view(begin, text_size),
                                         fox ? FoxExpressionFields() : ExpressionFields(), nullptr,
                                         dialect);
  // Most random texts are no expression, and a refusal is a correct answer.
  if (!expression.IsOk()) return "";
  std::string record = fox ? FoxExpressionRecord() : ExpressionRecord();
  if (expression->RecordLength() != record.size()) return "the record length is not the fields' sum";
  // Skips the zero byte; the min keeps the offset within the input when there is none. For "QTY",
  // a zero and two more bytes, the text is 3 long and the overlay replaces the deletion flag and
  // the first byte of NAME.
  const auto overlay = input.subspan(std::min(input.size(), text_size + 1));
  std::copy_n(overlay.begin(), std::min(overlay.size(), record.size()), record.begin());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
  // Evaluates the whole record and then a cut one, whose length the input controls. The remainder
  // is always below the record's size: 60 overlay bytes over the 51-byte record give a cut of 9,
  // and no overlay gives an empty span.
  for (const auto& span : {std::span<const std::uint8_t>(bytes, record.size()),
                           std::span<const std::uint8_t>(bytes, overlay.size() % record.size())}) {
    auto value = expression->Evaluate(span);
    if (!value.IsOk()) {
      // An expression that parsed has to evaluate on any whole record, even with arbitrary bytes
      // in its fields; only the cut record may, and must, fail.
      if (span.size() == record.size()) return Describe("a whole record did not evaluate", value.status());
      continue;
    }
    if (span.size() < record.size()) return "a short record evaluated";
    if (value->type != expression->Type()) return "the value's type is not the expression's";
    // Width() is fixed at parse time, before a record is seen, so a longer text would not fit a
    // key of that width.
    if (value->type == KeyValueType::kCharacter && value->text.size() > expression->Width()) {
      return "a value of " + std::to_string(value->text.size()) + " bytes is wider than " +
             std::to_string(expression->Width());
    }
  }
  return "";
}

std::string RunConfig(std::span<const std::uint8_t> input) {
  Scratch dir;
  if (!dir.Ok()) return "";
  WriteAll(dir / "engine.ini", input);
  auto aliases = LoadAliases(*Env::Default(), dir / "engine.ini");
  // A file that LoadAliases refuses is a pass; only the aliases of an accepted one are examined.
  if (aliases.IsOk()) {
    for (const Alias& alias : aliases.Value()) {
      if (alias.name.empty()) return "an alias without a name";
    }
  }
  return "";
}

// The selector goes in front of the bytes just for targets where RunInput strips it; elsewhere it
// would become the first byte of the table or text.
void WriteSeed(const std::string& dir, const std::string& name, std::uint8_t selector, bool with_selector,
               const Bytes& bytes) {
  Bytes seed;
  if (with_selector) seed.push_back(selector);
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  WriteAll(dir + "/" + name, seed);
}

// Files of the shared fixtures whose extension (any case) is one of `exts`.
std::vector<fs::path> FixtureFiles(const std::vector<std::string>& exts) {
  std::vector<fs::path> found;
  const std::string root = FixtureDir("");
  if (root.empty()) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string ext = entry.path().extension().string();
    // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
    // char above 127 can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
    if (entry.is_regular_file() && std::find(exts.begin(), exts.end(), ext) != exts.end()) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The parent directory's name keeps files of one name in different directories apart:
// generated/T0.DBF becomes generated-T0.DBF.
std::string SeedName(const fs::path& path) {
  return path.parent_path().filename().string() + "-" + path.filename().string();
}

}  // namespace

const std::vector<Target>& AllTargets() {
  static const std::vector<Target> targets = {Target::kDbf,        Target::kDbt,
                                              Target::kMdx,        Target::kNdx,
                                              Target::kNearbyIndex,
                                              Target::kKeyExpression, Target::kParadoxDb,
                                              Target::kParadoxCompanion, Target::kConfig,
                                              Target::kFpt,        Target::kCdx,
                                              Target::kFoxKeyExpression, Target::kIdx};
  return targets;
}

const char* TargetName(Target target) {
  // Without a default, compilers can warn when a new enumerator has no name here.
  switch (target) {
    case Target::kDbf: return "dbf";
    case Target::kDbt: return "dbt";
    case Target::kMdx: return "mdx";
    case Target::kNdx: return "ndx";
    case Target::kNearbyIndex: return "nearby_index";
    case Target::kKeyExpression: return "key_expression";
    case Target::kParadoxDb: return "paradox_db";
    case Target::kParadoxCompanion: return "paradox_companion";
    case Target::kConfig: return "config";
    case Target::kFpt: return "fpt";
    case Target::kCdx: return "cdx";
    case Target::kFoxKeyExpression: return "fox_key_expression";
    case Target::kIdx: return "idx";
  }
  return "";
}

bool TargetAvailable(Target target) {
  const auto* families = FamiliesOf(target);
  // Null means that the target needs no fixed tables, so it can run anywhere; an empty vector
  // means that its tables could not be made.
  return families == nullptr || !families->empty();
}

std::string RunInput(Target target, std::span<const std::uint8_t> input) {
  switch (target) {
    case Target::kDbf:
    case Target::kParadoxDb: {
      Scratch dir;
      if (!dir.Ok()) return "";
      const bool dbase = target == Target::kDbf;
      WriteAll(dir / (dbase ? "T.DBF" : "T.DB"), input);
      return RunTable(dir, dbase ? "T.DBF" : "T.DB");
    }
    case Target::kKeyExpression: return RunKeyExpression(input, ExpressionDialect::kDbase);
    case Target::kFoxKeyExpression: return RunKeyExpression(input, ExpressionDialect::kFoxPro);
    case Target::kConfig: return RunConfig(input);
    default: break;
  }
  const auto* families = FamiliesOf(target);
  // The emptiness tests guard the modulo by zero and the read of input[0] in the next statement.
  if (families == nullptr || families->empty() || input.empty()) return "";
  // The modulo makes any byte a valid selector: 7 among three families picks number 1. An input of
  // one byte runs with an empty companion file.
  return RunFamily((*families)[input[0] % families->size()], input.subspan(1));
}

Status WriteSeeds(Target target, const std::string& dir) {
  // Numbers the expression seeds and, at the end, tells whether there was anything to write.
  int count = 0;
  auto seed = [&](const std::string& name, std::uint8_t selector, bool with_selector, const Bytes& bytes) {
    WriteSeed(dir, name, selector, with_selector, bytes);
    ++count;
  };
  switch (target) {
    case Target::kDbf:
      for (const auto& path : FixtureFiles({".DBF"})) seed(SeedName(path), 0, false, ReadAll(path.string()));
      for (int level : {3, 4}) seed("writer-" + std::to_string(level) + ".dbf", 0, false, WriterDbase(level, 512)["M.DBF"]);
      break;
    case Target::kParadoxDb:
      for (const auto& path : FixtureFiles({".DB"})) seed(SeedName(path), 0, false, ReadAll(path.string()));
      for (int level : {30, 40, 50, 70}) {
        seed("writer-plain-" + std::to_string(level) + ".db", 0, false, WriterParadoxPlain(level, 2048)["P.DB"]);
        seed("writer-keyed-" + std::to_string(level) + ".db", 0, false, WriterParadoxKeyed(level, 1024)["K.DB"]);
      }
      break;
    case Target::kDbt:
    case Target::kMdx:
    case Target::kNdx:
    case Target::kParadoxCompanion: {
      const auto& families = *FamiliesOf(target);
      for (std::size_t i = 0; i < families.size(); ++i) {
        const Family& family = families[i];
        // The family no longer holds its input file, so the set is made again with the parameters
        // that FixedFamilies used at index i. For .MDX and .NDX targets it stays empty, and the
        // file is read from the fixtures.
        Files full = target == Target::kDbt ? WriterDbase(i == 0 ? 3 : 4, i == 2 ? 64 : 512)
                     : target == Target::kParadoxCompanion ? WriterParadoxKeyed(50, 1024)
                                                           : Files{};
        if (full.empty()) {
          const std::string fixture_dir = FixtureDir(target == Target::kMdx ? "dbase/generated" : "dbase/dbd-xbase");
          full[family.input] = ReadAll(fixture_dir + "/" + family.input);
        }
        seed(std::to_string(i) + "-" + family.input, static_cast<std::uint8_t>(i), true, full[family.input]);
      }
      if (target == Target::kDbt) {
        // Real memo files; level 3 ones beside the level 3 table.
        for (const auto& path : FixtureFiles({".DBT"})) {
          const std::string name = path.filename().string();
          // Guessed from the file's name alone. Selector 0 is the level 3 family and 1 the level 4
          // one with 512-byte blocks.
          const bool level3 = name.find("III") != std::string::npos || name.find("_3_") != std::string::npos ||
                              name == "test.dbt";
          seed(SeedName(path), level3 ? 0 : 1, true, ReadAll(path.string()));
        }
      }
      break;
    }
    case Target::kNearbyIndex: {
      // Real indexes of other programs, and headers whose keys name the
      // fixed table's fields, under the selector of their kind.
      const std::vector<std::string> kinds = {".NDX", ".MDX", ".NTX", ".IDX", ".CDX"};
      for (const auto& path : FixtureFiles(kinds)) {
        std::string ext = path.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
        // The search cannot miss, because FixtureFiles returned only files with one of these
        // extensions. The position equals that of the NEAR file of the same kind in FixedFamilies.
        const auto selector = static_cast<std::uint8_t>(std::find(kinds.begin(), kinds.end(), ext) - kinds.begin());
        seed(SeedName(path), selector, true, ReadAll(path.string()));
      }
      const std::string key = "UPPER(NAME)+STR(QTY,6)";
      seed("writer-fields.ntx", 2, true, EmptyNtx(key, 18));
      seed("writer-price.ntx", 2, true, EmptyNtx("PRICE", 9, "!DELETED()", 2, true));
      // A bare index file made by hand, with the key text at offset 512 and zeros after it, which
      // end the text.
      Bytes idx(1024, 0);
      idx[14] = 0x20;
      std::copy(key.begin(), key.end(), idx.begin() + 512);
      seed("writer-fields.idx", 3, true, idx);
      break;
    }
    case Target::kFpt:
    case Target::kCdx:
    case Target::kIdx: {
      const auto& families = *FamiliesOf(target);
      for (std::size_t i = 0; i < families.size(); ++i) {
        const Family& family = families[i];
        const Files full = WriterFox(i == 0 ? 0x30 : i == 1 ? 0x31 : 0xF5, i == 0 ? 64 : i == 1 ? 512 : 33,
                                     target == Target::kIdx);
        // WriterFox returns an empty map on failure, and at() would then throw.
        if (full.count(family.input) != 0) {
          seed(std::to_string(i) + "-" + family.input, static_cast<std::uint8_t>(i), true,
               full.at(family.input));
        }
      }
      // Real files of FoxPro's, beside the fixed Visual FoxPro table.
      for (const auto& path : FixtureFiles({target == Target::kFpt   ? ".FPT"
                                            : target == Target::kCdx ? ".CDX"
                                                                     : ".IDX"})) {
        seed(SeedName(path), 0, true, ReadAll(path.string()));
      }
      break;
    }
    case Target::kFoxKeyExpression:
      for (const std::string text :
           {"UPPER(NAME)", "STR(CODE)+NAME", "PRICE", "RATE", "CODE", "DTOS(DUE)+LOWER(NAME)",
            "IIF(OK, NAME, STR(QTY,6))", "CODE*PRICE"}) {
        Bytes bytes(text.begin(), text.end());
        // The name is built before the lambda raises count, so the numbering starts at 0. With no
        // zero byte in the text, the seed evaluates over the unchanged fixed record.
        seed("expression-" + std::to_string(count), 0, false, bytes);
      }
      break;
    case Target::kKeyExpression:
      for (const std::string text :
           {"UPPER(NAME)", "DTOS(DUE)+STR(QTY,6)", "IIF(OK, LEFT(NAME,4), RIGHT(TRIM(NAME),3))",
            "QTY*PRICE/RATE", "SUBSTR(NAME,2,5)+DTOC(DUE)", "VAL(NAME) > 3 .AND. .NOT. DELETED()",
            "CODE + QTY", "\"a\" $ LOWER(ALLTRIM(NAME))", "M->NAME"}) {
        Bytes bytes(text.begin(), text.end());
        seed("expression-" + std::to_string(count), 0, false, bytes);
      }
      break;
    case Target::kConfig: {
      // Mixes both comment marks, both line endings, lower-case keys and blanks around names and
      // values, so that mutation starts from each of these forms.
      const std::string text =
          "; aliases\n[SALES]\nPATH=/data/sales\nDEFAULT DRIVER=DBASE\nUSER NAME=clerk\n\n"
          "# more\n[STOCK]\r\n  path = /srv/stock  \r\n";
      seed("engine.ini", 0, false, Bytes(text.begin(), text.end()));
      break;
    }
  }
  // Reached when a target depends on fixtures that are absent, as .MDX and .NDX do; an error keeps
  // an empty seed directory from passing for success.
  if (count == 0) return Status::Error(kFileNotFound, std::string("no seeds for ") + TargetName(target));
  return Status::Ok();
}

}  // namespace engine::fuzz
