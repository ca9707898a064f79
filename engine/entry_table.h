// The engine's entry table: its operations as C functions, by ordinal.
//
// A caller loads the engine library, looks up TablesmithEngineEntry once and
// asks it for each operation by ordinal. Every operation returns a 16-bit
// result code (0: success). Flags are 32-bit: -1 true, 0 false. Texts are
// zero-terminated. Handles are those of engine::Engine::Default().
#pragma once

#include <cstdint>

extern "C" {

using TsResult = std::uint16_t;
using TsEntryPoint = void (*)();

// Ordinals.
enum : std::uint32_t {
  kTsReadTableProperties = 7,
  kTsCopyTable = 232,
  kTsRestructureTable = 240,
  kTsPackTable = 246,
  kTsRegenerateIndexes = 249,
  kTsReadErrorText = 298,
};

// The operations' shapes.
using TsReadTablePropertiesFn = TsResult (*)(std::uint32_t cursor, void* properties /*427*/);
using TsRestructureTableFn = TsResult (*)(std::uint32_t db, std::uint16_t descriptor_count,
                                          const void* descriptor /*682*/, const void*, const void*,
                                          const void*, const void*);
using TsPackTableFn = TsResult (*)(std::uint32_t db, std::uint32_t cursor, const char* table_name,
                                   const char* driver_type, std::int32_t regenerate_indexes);
using TsRegenerateIndexesFn = TsResult (*)(std::uint32_t cursor);
using TsCopyTableFn = TsResult (*)(std::uint32_t db, std::int32_t overwrite,
                                   const char* source_name, const char* driver_type,
                                   const char* destination_name);
using TsReadErrorTextFn = TsResult (*)(TsResult code, char* text /*256*/);

// The entry point of `ordinal`, or null when the engine has none.
__attribute__((visibility("default"))) TsEntryPoint TablesmithEngineEntry(std::uint32_t ordinal);

}  // extern "C"
