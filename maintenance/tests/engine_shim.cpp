// A stand-in engine library for the run tests: it forwards every operation
// to the real engine, except that tables whose file name starts with "OTHER"
// report the driver type "ASCII", as a table of a third driver would.
#include <dlfcn.h>

#include <cstring>
#include <string>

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

}  // namespace

extern "C" __attribute__((visibility("default"))) TsEntryPoint TablesmithEngineEntry(
    std::uint32_t ordinal) {
  if (ordinal == kTsReadTableProperties) {
    return reinterpret_cast<TsEntryPoint>(&ReadTableProperties);
  }
  return RealEntry(ordinal);
}
