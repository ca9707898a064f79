// tablesmith-make-demo DIR
//
// Creates a demo database under DIR for a first run of Tablesmith:
//   DIR/engine.ini   aliases DEMO (DIR/DEMO) and ARCHIVE (DIR/ARCHIVE)
//   DIR/DEMO/        dBASE and Paradox tables of a few hundred records each,
//                    so that Pack and Index have work to do: CUSTOMER and
//                    ORDERS have memos, deleted records and a production
//                    .MDX of several tags; stock has deleted records and an
//                    .NDX listed in its .INF; the keyed Paradox tables PARTS
//                    and Bins have half-empty and free blocks, a secondary
//                    index and memos in their .MB
//   DIR/ARCHIVE/     two small tables
// Nothing that exists is overwritten: an existing engine.ini is kept, and a
// table of which any file exists is left alone. The data is the same on
// every run.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/dbase/index_create.h"
#include "engine/base/env.h"
#include "engine/testing/paradox_writer.h"
#include "engine/testing/writer.h"

namespace {

namespace fs = std::filesystem;
using engine::DbaseTableSpec;
using engine::ParadoxFieldType;
using engine::ParadoxTableSpec;
using engine::dbase::IndexTagSpec;
using engine::paradox::KeyedFieldType;
using engine::paradox::KeyedTableSpec;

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
  DbaseTableSpec layout;
  layout.level = 4;
  layout.memo_block_size = 1024;
  layout.fields = {{"CUSTNO", 'N', 6, 0}, {"NAME", 'C', 24, 0}, {"CITY", 'C', 12, 0},
                 {"SINCE", 'D', 8, 0},  {"ACTIVE", 'L', 1, 0}, {"REMARKS", 'M', 10, 0}};
  for (int i = 1; i <= 300; ++i) {
    const std::string name = std::string(kFirstNames[numbers.Next(12)]) + " " +
                             kLastNames[numbers.Next(12)];
    std::string remarks;
    if (numbers.Next(4) == 0) {
      remarks = "Customer since the first catalogue.";
      for (std::uint32_t k = numbers.Next(60); k > 0; --k) remarks += " Prefers delivery by rail.";
    }
    layout.records.push_back({{std::to_string(i), name, kCities[numbers.Next(7)], Date(numbers),
                             numbers.Next(4) == 0 ? "F" : "T", remarks},
                            i % 9 == 0});
  }
  return layout;
}

DbaseTableSpec Orders() {
  Numbers numbers(11);
  DbaseTableSpec layout;
  layout.level = 4;
  layout.memo_block_size = 512;
  layout.fields = {{"ORDERNO", 'N', 8, 0}, {"CUSTNO", 'N', 6, 0}, {"AMOUNT", 'N', 10, 2},
                 {"ORDERED", 'D', 8, 0}, {"NOTES", 'M', 10, 0}};
  for (int i = 1; i <= 400; ++i) {
    std::string notes;
    if (numbers.Next(3) == 0) {
      notes = "Order " + std::to_string(i) + ": deliver to the back door.";
      for (std::uint32_t k = numbers.Next(20); k > 0; --k) notes += " Call ahead before noon.";
    }
    layout.records.push_back({{std::to_string(1000 + i), std::to_string(1 + numbers.Next(300)),
                             Money(numbers), Date(numbers), notes},
                            i % 11 == 0});
  }
  return layout;
}

DbaseTableSpec Stock(int records, std::uint32_t seed) {
  Numbers numbers(seed);
  DbaseTableSpec layout;
  layout.level = 3;
  layout.fields = {{"PARTNO", 'C', 8, 0}, {"DESCR", 'C', 20, 0}, {"QTY", 'N', 6, 0},
                 {"PRICE", 'N', 9, 2}};
  for (int i = 1; i <= records; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "P%05d", i);
    layout.records.push_back({{part, std::string(kParts[numbers.Next(7)]) + " size " +
                                       std::to_string(1 + numbers.Next(40)),
                             std::to_string(numbers.Next(900)), Money(numbers)},
                            numbers.Next(10) == 0});
  }
  return layout;
}

ParadoxTableSpec Vendors(int level, std::uint32_t block_size, int records, std::uint32_t seed) {
  Numbers numbers(seed);
  ParadoxTableSpec layout;
  layout.level = level;
  layout.block_size = block_size;
  layout.fields = {{"Vendor No", ParadoxFieldType::kLong, 0},
                 {"Vendor Name", ParadoxFieldType::kAlpha, 30},
                 {"City", ParadoxFieldType::kAlpha, 15},
                 {"Rating", ParadoxFieldType::kShort, 0},
                 {"Balance", ParadoxFieldType::kNumber, 0},
                 {"First Order", ParadoxFieldType::kDate, 0},
                 {"Preferred", ParadoxFieldType::kLogical, 0}};
  for (int i = 1; i <= records; ++i) {
    layout.records.push_back({std::to_string(i),
                            std::string(kLastNames[numbers.Next(12)]) + " Supplies",
                            kCities[numbers.Next(7)], std::to_string(numbers.Next(10)),
                            Money(numbers), Date(numbers), numbers.Next(2) ? "T" : "F"});
  }
  return layout;
}

// Tags: a unique key, an upper-cased name, a compound key, a descending date.
const std::vector<IndexTagSpec> kCustomerTags = {{"CUSTNO", "CUSTNO", "", false, true},
                                                 {"UNAME", "UPPER(NAME)", ""},
                                                 {"CITYNAME", "CITY+NAME", ""},
                                                 {"SINCE", "SINCE", "", true}};
const std::vector<IndexTagSpec> kOrderTags = {{"ORDERNO", "ORDERNO", ""},
                                              {"CUSTNO", "CUSTNO", ""},
                                              {"DATEAMT", "DTOS(ORDERED)+STR(AMOUNT,10,2)", ""},
                                              {"LIVE", "CUSTNO", ".NOT. DELETED()"}};

std::string Note(Numbers& numbers, const char* first, const char* more, std::uint32_t most) {
  std::string note = first;
  for (std::uint32_t k = numbers.Next(most); k > 0; --k) note += more;
  return note;
}

// Keyed on the part number; records sit alternately in full blocks and in
// blocks less than half full, with free blocks between them.
KeyedTableSpec Parts() {
  Numbers numbers(23);
  KeyedTableSpec layout;
  layout.level = 50;
  layout.block_size = 2048;
  layout.fields = {
      {"Part No", KeyedFieldType::kAlpha, 8},  {"Description", KeyedFieldType::kAlpha, 30},
      {"Vendor No", KeyedFieldType::kLong, 0}, {"On Hand", KeyedFieldType::kShort, 0},
      {"Price", KeyedFieldType::kNumber, 0},   {"Discontinued", KeyedFieldType::kLogical, 0},
      {"Notes", KeyedFieldType::kMemo, 20}};
  for (int i = 1; i <= 360; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "P%05d", i);
    const std::uint32_t kind = numbers.Next(3);
    std::string notes;
    if (kind == 1) notes = "Short note";
    // A short note stays in the record; a long one goes to the .MB.
    if (kind == 2) {
      notes = Note(numbers, "Reorder from the second vendor.", " Check the drawings.", 40);
    }
    layout.records.push_back(
        {part,
         std::string(kParts[numbers.Next(7)]) + " size " + std::to_string(1 + numbers.Next(40)),
         std::to_string(1 + numbers.Next(280)), std::to_string(numbers.Next(900)), Money(numbers),
         numbers.Next(8) == 0 ? "T" : "F", notes});
  }
  layout.fill = {0, 9};
  layout.free_blocks = 4;
  layout.seed = 29;
  // A single-field index on the vendor and a composite one.
  layout.secondaries = {{{2}, "", true}, {{2, 3}, "VendStock", true}};
  return layout;
}

// Level 70 with 4 KB blocks, keyed on the bin number.
KeyedTableSpec Bins() {
  Numbers numbers(31);
  KeyedTableSpec layout;
  layout.level = 70;
  layout.block_size = 4096;
  layout.fields = {{"Bin", KeyedFieldType::kLong, 0},
                 {"Part No", KeyedFieldType::kAlpha, 8},
                 {"Qty", KeyedFieldType::kShort, 0},
                 {"Aisle", KeyedFieldType::kAlpha, 4},
                 {"Remark", KeyedFieldType::kMemo, 10}};
  for (int i = 1; i <= 520; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "P%05u", 1 + numbers.Next(360));
    char aisle[5];
    std::snprintf(aisle, sizeof aisle, "%c%u", 'A' + static_cast<char>(numbers.Next(6)),
                  1 + numbers.Next(20));
    layout.records.push_back(
        {std::to_string(100 + 3 * i), part, std::to_string(numbers.Next(500)), aisle,
         numbers.Next(4) == 0 ? Note(numbers, "Count again.", " Damp corner.", 90)
                              : std::string()});
  }
  layout.fill = {0, 40};
  layout.free_blocks = 3;
  layout.seed = 37;
  layout.secondaries = {{{1}, "", true}};
  return layout;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// True when a file of the table's name (any extension, any letter case) is
// in its folder: the table, or what may be one of its files, is left alone.
bool FamilyPresent(const fs::path& table) {
  const std::string stem = Lower(table.stem().string());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(table.parent_path(), error)) {
    if (Lower(entry.path().stem().string()) == stem) return true;
  }
  return false;
}

bool Report(const engine::Status& status, const fs::path& path) {
  if (status.IsOk()) {
    std::printf("created %s\n", path.c_str());
    return true;
  }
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
  // A table written now gets its indexes; one that was there is left alone.
  auto make = [&](const fs::path& path, const std::function<engine::Status()>& write,
                  const std::function<engine::Status()>& index = {}) {
    if (FamilyPresent(path)) return true;
    engine::Status status = write();
    if (status.IsOk() && index) status = index();
    return Report(status, path);
  };
  const fs::path demo = root / "DEMO";
  const fs::path archive = root / "ARCHIVE";
  const fs::path customer = demo / "CUSTOMER.DBF";
  ok &= make(
      customer, [&] { return engine::WriteDbaseTable(env, customer.string(), Customers()); },
      [&] { return engine::dbase::CreateProductionIndex(env, customer.string(), kCustomerTags); });
  const fs::path orders = demo / "ORDERS.DBF";
  ok &= make(
      orders, [&] { return engine::WriteDbaseTable(env, orders.string(), Orders()); },
      [&] { return engine::dbase::CreateProductionIndex(env, orders.string(), kOrderTags); });
  const fs::path stock = demo / "stock.dbf";
  ok &= make(
      stock, [&] { return engine::WriteDbaseTable(env, stock.string(), Stock(350, 3)); },
      [&] {
        return engine::dbase::CreateNdxIndex(env, stock.string(), "PARTNO.NDX",
                                             {"PARTNO", "PARTNO", ""});
      });
  const fs::path vendors = demo / "VENDORS.DB";
  ok &= make(vendors, [&] {
    return engine::WriteParadoxTable(env, vendors.string(), Vendors(50, 2048, 280, 5));
  });
  const fs::path suppliers = demo / "Suppliers.db";
  ok &= make(suppliers, [&] {
    return engine::WriteParadoxTable(env, suppliers.string(), Vendors(70, 4096, 320, 13));
  });
  const fs::path parts = demo / "PARTS.DB";
  ok &= make(parts, [&] { return engine::paradox::WriteKeyedTable(env, parts.string(), Parts()); });
  const fs::path bins = demo / "Bins.db";
  ok &= make(bins, [&] { return engine::paradox::WriteKeyedTable(env, bins.string(), Bins()); });
  const fs::path old_stock = archive / "OLDSTOCK.DBF";
  ok &= make(old_stock,
             [&] { return engine::WriteDbaseTable(env, old_stock.string(), Stock(120, 17)); });
  const fs::path old_vendors = archive / "OLDVEND.DB";
  ok &= make(old_vendors, [&] {
    return engine::WriteParadoxTable(env, old_vendors.string(), Vendors(40, 1024, 90, 19));
  });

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
