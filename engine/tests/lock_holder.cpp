// Opens one table through its own engine and holds it until stdin closes.
//
//   engine_lock_holder CONFIG ALIAS TABLE shared|exclusive
//
// Prints "ready" once the table is open, or "error: <message>" and exits 2.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/engine.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONFIG ALIAS TABLE shared|exclusive\n", argv[0]);
    return 64;
  }
  const std::string mode = argv[4];
  engine::Engine engine(engine::Env::Default(), argv[1]);
  auto db = engine.OpenDatabase(argv[2]);
  engine::Result<engine::CursorHandle> cursor = db.status();
  if (db.IsOk()) {
    cursor = engine.OpenTable(db.Value(), argv[3], engine::TableType::kDefault,
                              mode == "exclusive" ? engine::ShareMode::kExclusive
                                                  : engine::ShareMode::kShared);
  }
  if (!cursor.IsOk()) {
    std::printf("error: %s\n", cursor.status().Message().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
