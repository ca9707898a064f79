#include "maintenance/engine_interface.h"

#include <dlfcn.h>

#include <array>
#include <cstring>

#include "engine/entry_table.h"
#include "platform/data/db_error.h"

namespace maintenance {

namespace {

// Raised as the engine's own code would be, with a text that says what went wrong.
constexpr ResultCode kEngineUnavailable = 0x2A01;

// The library, its entry table and the operations resolved so far.
struct Binding {
  std::string library_name = "libtablesmith-engine.so";
  void* library = nullptr;
  TsEntryPoint (*entry)(std::uint32_t) = nullptr;
  std::array<TsEntryPoint, 512> resolved{};
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

template <typename Fn>
Fn Resolve(std::uint32_t ordinal) {
  Binding& binding = TheBinding();
  if (binding.entry == nullptr) {
    if (binding.library == nullptr) {
      binding.library = ::dlopen(binding.library_name.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (binding.library == nullptr) {
      const char* why = ::dlerror();
      throw data::EDBEngineError(kEngineUnavailable,
                                 "Cannot load the table engine " + binding.library_name + ": " +
                                     (why != nullptr ? why : "unknown reason"));
    }
    binding.entry = reinterpret_cast<TsEntryPoint (*)(std::uint32_t)>(
        ::dlsym(binding.library, "TablesmithEngineEntry"));
    if (binding.entry == nullptr) {
      throw data::EDBEngineError(kEngineUnavailable, "The table engine " +
                                                         binding.library_name +
                                                         " has no entry table");
    }
  }
  TsEntryPoint& slot = binding.resolved.at(ordinal);
  if (slot == nullptr) slot = binding.entry(ordinal);
  if (slot == nullptr) {
    throw data::EDBEngineError(kEngineUnavailable, "The table engine has no operation " +
                                                       std::to_string(ordinal));
  }
  return reinterpret_cast<Fn>(slot);
}

}  // namespace

void SetEngineLibrary(const std::string& file_name) {
  // The library stays loaded; only the binding is made anew.
  Binding& binding = TheBinding();
  binding = Binding{};
  binding.library_name = file_name;
}

ResultCode ReadTableProperties(std::uint32_t cursor, unsigned char* properties) {
  auto fn = Resolve<TsReadTablePropertiesFn>(kTsReadTableProperties);
  return fn(cursor, properties);
}

ResultCode RestructureTable(std::uint32_t db, std::uint16_t descriptor_count,
                            const unsigned char* descriptor, const void* zero1, const void* zero2,
                            const void* zero3, const void* zero4) {
  auto fn = Resolve<TsRestructureTableFn>(kTsRestructureTable);
  return fn(db, descriptor_count, descriptor, zero1, zero2, zero3, zero4);
}

ResultCode PackTable(std::uint32_t db, std::uint32_t cursor, const char* table_name,
                     const char* driver_type, std::int32_t regenerate_indexes) {
  auto fn = Resolve<TsPackTableFn>(kTsPackTable);
  return fn(db, cursor, table_name, driver_type, regenerate_indexes);
}

ResultCode RegenerateIndexes(std::uint32_t cursor) {
  auto fn = Resolve<TsRegenerateIndexesFn>(kTsRegenerateIndexes);
  return fn(cursor);
}

ResultCode CopyTable(std::uint32_t db, std::int32_t overwrite, const char* source_name,
                     const char* driver_type, const char* destination_name) {
  auto fn = Resolve<TsCopyTableFn>(kTsCopyTable);
  return fn(db, overwrite, source_name, driver_type, destination_name);
}

ResultCode ReadErrorText(ResultCode code, char* text) {
  auto fn = Resolve<TsReadErrorTextFn>(kTsReadErrorText);
  return fn(code, text);
}

std::string GetTableType(std::uint32_t cursor) {
  std::array<unsigned char, kPropertiesSize> properties{};
  const ResultCode code = ReadTableProperties(cursor, properties.data());
  if (code != 0) {
    std::array<char, kTextBufferSize> text{};
    ReadErrorText(code, text.data());
    throw data::EDBEngineError(code, text.data());
  }
  const char* name = reinterpret_cast<const char*>(properties.data() + kDriverNameOffset);
  return std::string(name, strnlen(name, kPropertiesSize - kDriverNameOffset));
}

}  // namespace maintenance
