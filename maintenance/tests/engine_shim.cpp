// A stand-in engine library for the run tests: it forwards every operation
// to the real engine, except that tables whose file name starts with "OTHER"
// report the driver type "ASCII", as a table of a third driver would, and
// that with TABLESMITH_SHIM_SLOW_MS set, pack, restructure, reindex and copy
// take that many milliseconds first, as on a big table.
// TablesmithShimBusy() tells whether such an operation is under way.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/entry_table.h"

namespace {

TsEntryPoint RealEntry(std::uint32_t ordinal) {
  static auto real = [] {
    void* engine = ::dlopen("libtablesmith-engine.so", RTLD_NOW | RTLD_NOLOAD);
    return engine != nullptr ? reinterpret_cast<TsEntryPoint (*)(std::uint32_t)>(
                                   ::dlsym(engine, "TablesmithEngineEntry"))
                             : nullptr;
  }();
  return real != nullptr ? real(ordinal) : nullptr;
}

TsResult ReadTableProperties(std::uint32_t cursor, void* properties) {
  auto real = reinterpret_cast<TsReadTablePropertiesFn>(RealEntry(kTsReadTableProperties));
  const TsResult result = real(cursor, properties);
  auto path = engine::Engine::Default().CursorPath(cursor);
  if (result == 0 && path.IsOk() && engine::BaseName(path.Value()).rfind("OTHER", 0) == 0) {
    char* driver = static_cast<char*>(properties) + engine::kTablePropertiesDriverOffset;
    std::memset(driver, 0, 8);
    std::memcpy(driver, "ASCII", 5);
  }
  return result;
}

std::atomic<int> g_busy{0};

// Runs `real` after the delay of TABLESMITH_SHIM_SLOW_MS, busy meanwhile.
template <typename Fn, typename... Args>
TsResult Slowly(std::uint32_t ordinal, Args... args) {
  ++g_busy;
  if (const char* ms = std::getenv("TABLESMITH_SHIM_SLOW_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
  }
  const TsResult result = reinterpret_cast<Fn>(RealEntry(ordinal))(args...);
  --g_busy;
  return result;
}

TsResult SlowRestructure(std::uint32_t db, std::uint16_t count, const void* descriptor,
                         const void* a, const void* b, const void* c, const void* d) {
  return Slowly<TsRestructureTableFn>(kTsRestructureTable, db, count, descriptor, a, b, c, d);
}
TsResult SlowPack(std::uint32_t db, std::uint32_t cursor, const char* name, const char* driver,
                  std::int32_t regenerate) {
  return Slowly<TsPackTableFn>(kTsPackTable, db, cursor, name, driver, regenerate);
}
TsResult SlowRegenerate(std::uint32_t cursor) {
  return Slowly<TsRegenerateIndexesFn>(kTsRegenerateIndexes, cursor);
}
TsResult SlowCopy(std::uint32_t db, std::int32_t overwrite, const char* source,
                  const char* driver, const char* destination) {
  return Slowly<TsCopyTableFn>(kTsCopyTable, db, overwrite, source, driver, destination);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TablesmithShimBusy() { return g_busy > 0; }

extern "C" __attribute__((visibility("default"))) TsEntryPoint TablesmithEngineEntry(
    std::uint32_t ordinal) {
  switch (ordinal) {
    case kTsReadTableProperties:
      return reinterpret_cast<TsEntryPoint>(&ReadTableProperties);
    case kTsRestructureTable:
      return reinterpret_cast<TsEntryPoint>(&SlowRestructure);
    case kTsPackTable:
      return reinterpret_cast<TsEntryPoint>(&SlowPack);
    case kTsRegenerateIndexes:
      return reinterpret_cast<TsEntryPoint>(&SlowRegenerate);
    case kTsCopyTable:
      return reinterpret_cast<TsEntryPoint>(&SlowCopy);
    default:
      return RealEntry(ordinal);
  }
}
