// tablesmith-make-demo DIR
//
// Creates a demo database under DIR for a first run of Tablesmith:
//   DIR/engine.ini   aliases DEMO (DIR/DEMO) and ARCHIVE (DIR/ARCHIVE)
//   DIR/DEMO/        dBASE and Paradox tables of a few hundred records each;
//                    CUSTOMER and ORDERS have memos and a production .MDX of
//                    several tags, and most tables have deleted records, so
//                    that Pack and Index have work to do
//   DIR/ARCHIVE/     two small tables
// Nothing that exists is overwritten: an existing engine.ini is kept, and a
// table that exists is left alone. The data is the same on every run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/dbase/dbf_header.h"
#include "engine/dbase/mdx_format.h"
#include "engine/env.h"
#include "engine/table_ops.h"
#include "engine/writer.h"

namespace {

namespace fs = std::filesystem;
using engine::DbaseTableSpec;
using engine::ParadoxFieldType;
using engine::ParadoxTableSpec;

// A small fixed generator, so that every demo database is the same.
class Numbers {
 public:
  explicit Numbers(std::uint32_t seed) : state_(seed) {}
  std::uint32_t Next(std::uint32_t below) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % below;
  }

 private:
  std::uint32_t state_;
};

const char* const kFirstNames[] = {"Ada", "Alan", "Barbara", "Charles", "Donald", "Edsger",
                                   "Frances", "Grace", "John", "Ken", "Margaret", "Niklaus"};
const char* const kLastNames[] = {"Lovelace", "Turing", "Liskov", "Babbage", "Knuth", "Dijkstra",
                                  "Allen", "Hopper", "Backus", "Thompson", "Hamilton", "Wirth"};
const char* const kCities[] = {"Aachen", "Bergen", "Cork", "Delft", "Essen", "Faro", "Ghent"};
const char* const kParts[] = {"Bolt", "Nut", "Washer", "Hinge", "Bracket", "Spring", "Gear"};

std::string Date(Numbers& numbers) {
  char text[9];
  std::snprintf(text, sizeof text, "%04u%02u%02u", 1990 + numbers.Next(30), 1 + numbers.Next(12),
                1 + numbers.Next(28));
  return text;
}

std::string Money(Numbers& numbers) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%02u", numbers.Next(5000), numbers.Next(100));
  return text;
}

DbaseTableSpec Customers() {
  Numbers numbers(7);
  DbaseTableSpec spec;
  spec.level = 4;
  spec.memo_block_size = 1024;
  spec.fields = {{"CUSTNO", 'N', 6, 0}, {"NAME", 'C', 24, 0}, {"CITY", 'C', 12, 0},
                 {"SINCE", 'D', 8, 0},  {"ACTIVE", 'L', 1, 0}, {"REMARKS", 'M', 10, 0}};
  for (int i = 1; i <= 300; ++i) {
    const std::string name = std::string(kFirstNames[numbers.Next(12)]) + " " +
                             kLastNames[numbers.Next(12)];
    std::string remarks;
    if (numbers.Next(4) == 0) {
      remarks = "Customer since the first catalogue.";
      for (std::uint32_t k = numbers.Next(60); k > 0; --k) remarks += " Prefers delivery by rail.";
    }
    spec.records.push_back({{std::to_string(i), name, kCities[numbers.Next(7)], Date(numbers),
                             numbers.Next(4) == 0 ? "F" : "T", remarks},
                            i % 9 == 0});
  }
  return spec;
}

// A tag of a production index: name, key expression, key type, key length.
struct DemoTag {
  const char* name;
  const char* expression;
  char type;
  std::uint16_t key_length;
  bool descending;
};

const DemoTag kCustomerTags[] = {{"CUSTNO", "CUSTNO", 'N', engine::dbase::kMdxNumericKeySize, false},
                                 {"UNAME", "UPPER(NAME)", 'C', 24, false},
                                 {"CITYNAME", "CITY+NAME", 'C', 36, false},
                                 {"SINCE", "SINCE", 'D', engine::dbase::kMdxDateKeySize, false}};
const DemoTag kOrderTags[] = {{"ORDERNO", "ORDERNO", 'N', engine::dbase::kMdxNumericKeySize, false},
                              {"CUSTDATE", "STR(CUSTNO,6)+DTOS(ORDERED)", 'C', 14, false},
                              {"AMOUNT", "AMOUNT", 'N', engine::dbase::kMdxNumericKeySize, true}};

// An .MDX whose tags are defined and whose trees are empty: the file
// header with its tag table, then per tag its header block and an empty
// root leaf. Regenerating the indexes fills the trees. Byte layout:
// engine/dbase/mdx_format.h.
std::vector<std::uint8_t> MdxSkeleton(const std::string& table_name, const DemoTag* tags,
                                      std::size_t count) {
  namespace dbase = engine::dbase;
  constexpr std::uint32_t kBlockBytes = 1024;
  constexpr std::uint32_t kPagesPerBlock = kBlockBytes / dbase::kIndexPageSize;
  constexpr std::uint32_t kHeaderPages = dbase::kMdxHeaderSize / dbase::kIndexPageSize;
  const std::uint32_t pages = kHeaderPages + static_cast<std::uint32_t>(count) * 2 * kPagesPerBlock;
  std::vector<std::uint8_t> m(pages * dbase::kIndexPageSize, 0);
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  const std::uint8_t date[3] = {static_cast<std::uint8_t>(today.tm_year),
                                static_cast<std::uint8_t>(today.tm_mon + 1),
                                static_cast<std::uint8_t>(today.tm_mday)};
  m[dbase::kMdxVersionOffset] = 2;
  std::memcpy(&m[1], date, 3);
  std::memcpy(&m[4], table_name.data(), std::min<std::size_t>(table_name.size(), 16));
  engine::PutLe16(&m[dbase::kMdxBlockPagesOffset], kPagesPerBlock);
  engine::PutLe16(&m[dbase::kMdxBlockBytesOffset], kBlockBytes);
  m[24] = 1;  // production index
  m[dbase::kMdxTagEntryCountOffset] = 48;
  m[dbase::kMdxTagEntryLengthOffset] = 32;
  engine::PutLe16(&m[dbase::kMdxTagsInUseOffset], static_cast<std::uint16_t>(count));
  engine::PutLe32(&m[dbase::kMdxPageCountOffset], pages);
  std::memcpy(&m[dbase::kMdxUpdateDateOffset], date, 3);
  for (std::size_t i = 0; i < count; ++i) {
    const DemoTag& tag = tags[i];
    const std::uint32_t header_page = kHeaderPages + static_cast<std::uint32_t>(i) * 2 * kPagesPerBlock;
    const std::uint32_t root_page = header_page + kPagesPerBlock;
    std::uint8_t* entry = &m[dbase::kMdxTagTableOffset + 32 * i];
    engine::PutLe32(entry + dbase::kMdxEntryHeaderPageOffset, header_page);
    std::memcpy(entry + dbase::kMdxEntryNameOffset, tag.name, std::strlen(tag.name));
    entry[15] = 0x10;
    // The name tree degenerates to a list: each entry's right thread is the next.
    entry[17] = i + 1 < count ? static_cast<std::uint8_t>(i + 2) : 0;
    entry[18] = static_cast<std::uint8_t>(i);
    entry[dbase::kMdxEntryKeyTypeOffset] = static_cast<std::uint8_t>(tag.type);

    std::uint8_t* header = &m[header_page * dbase::kIndexPageSize];
    engine::PutLe32(header + dbase::kMdxTagRootOffset, root_page);
    engine::PutLe32(header + dbase::kMdxTagPagesOffset, 2 * kPagesPerBlock);
    header[dbase::kMdxTagKeyFormatOffset] =
        static_cast<std::uint8_t>(0x10 | (tag.descending ? dbase::kMdxKeyFormatDescending : 0));
    header[dbase::kMdxTagKeyTypeOffset] = static_cast<std::uint8_t>(tag.type);
    const std::uint16_t item = static_cast<std::uint16_t>((4 + tag.key_length + 3) / 4 * 4);
    engine::PutLe16(header + dbase::kMdxTagKeyLengthOffset, tag.key_length);
    engine::PutLe16(header + dbase::kMdxTagMaxKeysOffset,
                    static_cast<std::uint16_t>((kBlockBytes - 12) / item));
    engine::PutLe16(header + dbase::kMdxTagItemLengthOffset, item);
    std::memcpy(header + dbase::kMdxTagExpressionOffset, tag.expression, std::strlen(tag.expression));
    engine::PutLe32(header + dbase::kMdxTagFirstLeafOffset, root_page);
    engine::PutLe32(header + dbase::kMdxTagLastLeafOffset, root_page);
  }
  return m;
}

// Gives a table that was just written a production index with `tags`:
// the header's index flag, the .MDX beside it, and its trees built from the
// records by the engine's own index regeneration.
engine::Status AddProductionIndex(engine::Env& env, const fs::path& dbf, const DemoTag* tags,
                                  std::size_t count) {
  {
    TS_ASSIGN_OR_RETURN(std::unique_ptr<engine::File> file,
                        env.Open(dbf.string(), engine::OpenMode::kReadWrite));
    const std::uint8_t flag = 1;
    TS_RETURN_IF_ERROR(file->WriteAt(engine::dbase::kProductionIndexOffset, &flag, 1));
    TS_RETURN_IF_ERROR(file->Sync());
  }
  fs::path mdx = dbf;
  mdx.replace_extension(".MDX");
  {
    const std::vector<std::uint8_t> bytes = MdxSkeleton(dbf.stem().string(), tags, count);
    TS_ASSIGN_OR_RETURN(std::unique_ptr<engine::File> file,
                        env.Open(mdx.string(), engine::OpenMode::kCreateExclusive));
    TS_RETURN_IF_ERROR(file->WriteAt(0, bytes.data(), bytes.size()));
    TS_RETURN_IF_ERROR(file->Sync());
  }
  TS_ASSIGN_OR_RETURN(engine::LockedTable table, engine::LockTableExclusive(env, dbf.string()));
  return engine::RegenerateIndexes(env, table);
}

DbaseTableSpec Orders() {
  Numbers numbers(11);
  DbaseTableSpec spec;
  spec.level = 4;
  spec.memo_block_size = 512;
  spec.fields = {{"ORDERNO", 'N', 8, 0}, {"CUSTNO", 'N', 6, 0}, {"AMOUNT", 'N', 10, 2},
                 {"ORDERED", 'D', 8, 0}, {"NOTES", 'M', 10, 0}};
  for (int i = 1; i <= 400; ++i) {
    std::string notes;
    if (numbers.Next(3) == 0) {
      notes = "Order " + std::to_string(i) + ": deliver to the back door.";
      for (std::uint32_t k = numbers.Next(20); k > 0; --k) notes += " Call ahead before noon.";
    }
    spec.records.push_back({{std::to_string(1000 + i), std::to_string(1 + numbers.Next(300)),
                             Money(numbers), Date(numbers), notes},
                            i % 11 == 0});
  }
  return spec;
}

DbaseTableSpec Stock(int records, std::uint32_t seed) {
  Numbers numbers(seed);
  DbaseTableSpec spec;
  spec.level = 3;
  spec.fields = {{"PARTNO", 'C', 8, 0}, {"DESCR", 'C', 20, 0}, {"QTY", 'N', 6, 0},
                 {"PRICE", 'N', 9, 2}};
  for (int i = 1; i <= records; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "P%05d", i);
    spec.records.push_back({{part, std::string(kParts[numbers.Next(7)]) + " size " +
                                       std::to_string(1 + numbers.Next(40)),
                             std::to_string(numbers.Next(900)), Money(numbers)},
                            numbers.Next(10) == 0});
  }
  return spec;
}

ParadoxTableSpec Vendors(int level, std::uint32_t block_size, int records, std::uint32_t seed) {
  Numbers numbers(seed);
  ParadoxTableSpec spec;
  spec.level = level;
  spec.block_size = block_size;
  spec.fields = {{"Vendor No", ParadoxFieldType::kLong, 0},
                 {"Vendor Name", ParadoxFieldType::kAlpha, 30},
                 {"City", ParadoxFieldType::kAlpha, 15},
                 {"Rating", ParadoxFieldType::kShort, 0},
                 {"Balance", ParadoxFieldType::kNumber, 0},
                 {"First Order", ParadoxFieldType::kDate, 0},
                 {"Preferred", ParadoxFieldType::kLogical, 0}};
  for (int i = 1; i <= records; ++i) {
    spec.records.push_back({std::to_string(i),
                            std::string(kLastNames[numbers.Next(12)]) + " Supplies",
                            kCities[numbers.Next(7)], std::to_string(numbers.Next(10)),
                            Money(numbers), Date(numbers), numbers.Next(2) ? "T" : "F"});
  }
  return spec;
}

bool Report(const engine::Status& status, const fs::path& path) {
  if (status.IsOk()) {
    std::printf("created %s\n", path.c_str());
    return true;
  }
  if (status.Code() == engine::kTableExists) return true;  // left as it is
  std::fprintf(stderr, "tablesmith-make-demo: %s: %s\n", path.c_str(), status.Message().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tablesmith-make-demo DIR\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  std::error_code error;
  fs::create_directories(root / "DEMO", error);
  fs::create_directories(root / "ARCHIVE", error);
  if (error) {
    std::fprintf(stderr, "tablesmith-make-demo: %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }

  engine::Env& env = *engine::Env::Default();
  bool ok = true;
  // A table written now gets its index; one that was there is left alone.
  auto indexed = [&](const fs::path& path, const DbaseTableSpec& spec, const DemoTag* tags,
                     std::size_t count) {
    engine::Status status = engine::WriteDbaseTable(env, path.string(), spec);
    if (status.IsOk()) status = AddProductionIndex(env, path, tags, count);
    return Report(status, path);
  };
  ok &= indexed(root / "DEMO" / "CUSTOMER.DBF", Customers(), kCustomerTags, std::size(kCustomerTags));
  ok &= indexed(root / "DEMO" / "ORDERS.DBF", Orders(), kOrderTags, std::size(kOrderTags));
  ok &= Report(engine::WriteDbaseTable(env, (root / "DEMO" / "stock.dbf").string(), Stock(350, 3)),
               root / "DEMO" / "stock.dbf");
  ok &= Report(engine::WriteParadoxTable(env, (root / "DEMO" / "VENDORS.DB").string(),
                                         Vendors(50, 2048, 280, 5)),
               root / "DEMO" / "VENDORS.DB");
  ok &= Report(engine::WriteParadoxTable(env, (root / "DEMO" / "Suppliers.db").string(),
                                         Vendors(70, 4096, 320, 13)),
               root / "DEMO" / "Suppliers.db");
  ok &= Report(engine::WriteDbaseTable(env, (root / "ARCHIVE" / "OLDSTOCK.DBF").string(),
                                       Stock(120, 17)),
               root / "ARCHIVE" / "OLDSTOCK.DBF");
  ok &= Report(engine::WriteParadoxTable(env, (root / "ARCHIVE" / "OLDVEND.DB").string(),
                                         Vendors(40, 1024, 90, 19)),
               root / "ARCHIVE" / "OLDVEND.DB");

  const fs::path config = root / "engine.ini";
  if (!fs::exists(config)) {
    const std::string text = "; Tablesmith demo aliases\n[DEMO]\nPATH=" + (root / "DEMO").string() +
                             "\n\n[ARCHIVE]\nPATH=" + (root / "ARCHIVE").string() + "\n";
    FILE* file = std::fopen(config.c_str(), "wx");
    if (file == nullptr || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) {
      std::fprintf(stderr, "tablesmith-make-demo: cannot write %s\n", config.c_str());
      return 1;
    }
    std::printf("created %s\n", config.c_str());
  }
  return ok ? 0 : 1;
}
