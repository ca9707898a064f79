// tablesmith-make-demo DIR
//
// Creates a demo database under DIR for a first run of Tablesmith:
//   DIR/engine.ini   aliases DEMO (DIR/DEMO) and ARCHIVE (DIR/ARCHIVE)
//   DIR/DEMO/        dBASE and Paradox tables of a few hundred records each
//   DIR/ARCHIVE/     two small tables
// Nothing that exists is overwritten: an existing engine.ini is kept, and a
// table that exists is left alone. The data is the same on every run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/env.h"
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
  spec.level = 3;
  spec.fields = {{"CUSTNO", 'N', 6, 0}, {"NAME", 'C', 24, 0}, {"CITY", 'C', 12, 0},
                 {"SINCE", 'D', 8, 0},  {"ACTIVE", 'L', 1, 0}};
  for (int i = 1; i <= 300; ++i) {
    const std::string name = std::string(kFirstNames[numbers.Next(12)]) + " " +
                             kLastNames[numbers.Next(12)];
    spec.records.push_back({{std::to_string(i), name, kCities[numbers.Next(7)], Date(numbers),
                             numbers.Next(4) == 0 ? "F" : "T"},
                            i % 9 == 0});
  }
  return spec;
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
  ok &= Report(engine::WriteDbaseTable(env, (root / "DEMO" / "CUSTOMER.DBF").string(), Customers()),
               root / "DEMO" / "CUSTOMER.DBF");
  ok &= Report(engine::WriteDbaseTable(env, (root / "DEMO" / "ORDERS.DBF").string(), Orders()),
               root / "DEMO" / "ORDERS.DBF");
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
