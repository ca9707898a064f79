// make_paradox_bench DIR RECORDS BLOCK_SIZE [shuffled|ordered [SORT_ORDER ID]]
//
// Writes the Paradox benchmark table DIR/PBENCH.DB with its family: a keyed
// table (ID long integer key, NAME A20, AMOUNT number, CODE short) whose
// chain visits the file's blocks out of order (shuffled, the default) or
// front to back (ordered, free blocks at the end), a third of the blocks half
// empty and one block in fifty free; a secondary index on NAME (.X02/.Y02);
// the .PX. Also DIR/keys.txt: the secondary index's keys (NAME, then ID),
// one per line in table order, for the sort that reindex is measured
// against. The data is the same on every run. SORT_ORDER and ID name the
// sort order the header gives (default ascii, 0), e.g. ANSIINTL 98.
// Writer: engine/testing/paradox_writer.h.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/base/env.h"
#include "engine/testing/paradox_writer.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5 && argc != 7) {
    std::fprintf(stderr,
                 "usage: make_paradox_bench DIR RECORDS BLOCK_SIZE "
                 "[shuffled|ordered [SORT_ORDER ID]]\n");
    return 2;
  }
  using namespace engine::paradox;
  const std::string dir = argv[1];
  const std::size_t records = std::strtoull(argv[2], nullptr, 10);
  const auto block_size = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));

  KeyedTableSpec layout;
  layout.block_size = block_size;
  layout.file_order = argc >= 5 && std::string(argv[4]) == "ordered";
  if (argc == 7) {
    layout.sort_order = argv[5];
    layout.sort_order_id = static_cast<std::uint8_t>(std::strtoul(argv[6], nullptr, 0));
  }
  layout.fields = {{"ID", KeyedFieldType::kLong, 0},
                 {"NAME", KeyedFieldType::kAlpha, 20},
                 {"AMOUNT", KeyedFieldType::kNumber, 0},
                 {"CODE", KeyedFieldType::kShort, 0}};
  std::uint64_t state = 42;
  auto next = [&state](std::uint32_t below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % below);
  };
  static const char* const kWords[] = {"Alder", "Birch", "Cedar", "Damson", "Elm", "Fir",
                                       "Gum", "Hazel", "Ilex", "Juniper", "Kauri", "Larch"};
  std::FILE* keys = std::fopen((dir + "/keys.txt").c_str(), "w");
  if (keys == nullptr) return 1;
  layout.records.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    // Odd multiples spread the keys over the long integer range.
    const long long id = static_cast<long long>(i) * 2 + 1 - static_cast<long long>(records);
    std::string name = std::string(kWords[next(12)]) + " " + std::to_string(next(1000000));
    std::fprintf(keys, "%s\t%lld\n", name.c_str(), id);
    layout.records.push_back({std::to_string(id), name, std::to_string(next(100000)) + ".5",
                            std::to_string(next(30000))});
  }
  std::fclose(keys);
  const std::uint32_t capacity = (block_size - 6) / 34;
  layout.fill = {static_cast<std::uint16_t>(capacity / 2), 0, 0};
  const std::size_t blocks = records / (capacity * 5 / 6) + 1;
  layout.free_blocks = static_cast<std::uint16_t>(blocks / 50);
  layout.secondaries = {{{1}, "", true}};
  const engine::Status status = WriteKeyedTable(*engine::Env::Default(), dir + "/PBENCH.DB", layout);
  if (!status.IsOk()) {
    std::fprintf(stderr, "make_paradox_bench: %s\n", status.Message().c_str());
    return 1;
  }
  return 0;
}
