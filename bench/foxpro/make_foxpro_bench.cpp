// usage: make_foxpro_bench DIR RECORDS
// Writes FBENCH.DBF, .FPT and .CDX into DIR: a Visual FoxPro table of
// RECORDS records (ID integer, NAME C(20), AMOUNT N(10,2), DAY date, NOTE
// memo on one record in three, one record in ten deleted) whose structural
// .CDX has four tags (ID, UPPER(NAME), AMOUNT, DAY), filled by the engine's
// reindex; and keys.txt, the four tags' key columns for sort.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/base/env.h"
#include "engine/table_ops.h"
#include "engine/testing/fox_writer.h"

using namespace engine;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_foxpro_bench DIR RECORDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long records = std::atol(argv[2]);
  testing::FoxTable table;
  table.version = 0x30;
  table.structural_index_flag = true;
  table.fields = {{"ID", 'I', 4}, {"NAME", 'C', 20}, {"AMOUNT", 'N', 10, 2}, {"DAY", 'D', 8},
                  {"NOTE", 'M', 4}};
  std::ofstream keys(dir + "/keys.txt");
  unsigned state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (long i = 0; i < records; ++i) {
    testing::FoxRecord record;
    record.deleted = i % 10 == 3;
    const std::string name = "name" + std::to_string(next() % 1000000);
    const std::string amount = std::to_string(next() % 100000) + ".25";
    const std::string day = "20" + std::to_string(10 + next() % 15) + "0" +
                            std::to_string(1 + next() % 9) + "1" + std::to_string(next() % 9);
    record.values = {testing::FoxInteger(static_cast<std::int32_t>(i + 1)), name, amount, day,
                     i % 3 == 0 ? std::string(60 + next() % 200, 'm') : ""};
    keys << i + 1 << ' ' << name << ' ' << amount << ' ' << day << '\n';
    table.records.push_back(std::move(record));
  }
  const testing::FoxFiles files = testing::BuildFoxTable(table);
  table.records.clear();
  std::ofstream(dir + "/FBENCH.DBF", std::ios::binary) << files.dbf;
  std::ofstream(dir + "/FBENCH.FPT", std::ios::binary) << files.fpt;
  const auto cdx = testing::EmptyCdx({{"ID", "ID", 4, 0x64},
                                      {"NAME", "UPPER(NAME)", 20},
                                      {"AMOUNT", "AMOUNT", 8},
                                      {"DAY", "DAY", 8}});
  std::ofstream(dir + "/FBENCH.CDX", std::ios::binary)
      .write(reinterpret_cast<const char*>(cdx.data()), static_cast<std::streamsize>(cdx.size()));
  auto locked = LockTableExclusive(*Env::Default(), dir + "/FBENCH.DBF");
  if (!locked.IsOk()) {
    std::fprintf(stderr, "%s\n", locked.status().Message().c_str());
    return 1;
  }
  const Status status = RegenerateIndexes(*Env::Default(), locked.Value());
  if (!status.IsOk()) {
    std::fprintf(stderr, "%s\n", status.Message().c_str());
    return 1;
  }
  return 0;
}
