#include "engine/entry_table.h"

#include <cstring>
#include <string>

#include "engine/engine.h"

namespace {

using engine::Engine;

TsResult ReadTableProperties(std::uint32_t cursor, void* properties) {
  if (properties == nullptr) return engine::kInvalidParameter;
  engine::TableProperties record{};
  const engine::Status status = Engine::Default().ReadTableProperties(cursor, &record);
  if (status.IsOk()) std::memcpy(properties, record.data(), record.size());
  return status.Code();
}

TsResult RestructureTable(std::uint32_t db, std::uint16_t descriptor_count, const void* descriptor,
                          const void*, const void*, const void*, const void*) {
  if (descriptor_count != 1) return engine::kNotSupported;
  return Engine::Default()
      .RestructureTable(db, static_cast<const unsigned char*>(descriptor))
      .Code();
}

TsResult PackTable(std::uint32_t db, std::uint32_t cursor, const char* /*table_name*/,
                   const char* /*driver_type*/, std::int32_t regenerate_indexes) {
  // The cursor names the table; name and driver type are for callers that
  // have no cursor, which this engine does not serve.
  return Engine::Default().PackTable(db, cursor, regenerate_indexes != 0).Code();
}

TsResult RegenerateIndexes(std::uint32_t cursor) {
  return Engine::Default().RegenerateIndexes(cursor).Code();
}

TsResult CopyTable(std::uint32_t db, std::int32_t overwrite, const char* source_name,
                   const char* driver_type, const char* destination_name) {
  if (source_name == nullptr || driver_type == nullptr || destination_name == nullptr) {
    return engine::kInvalidParameter;
  }
  return Engine::Default()
      .CopyTable(db, overwrite != 0, source_name, driver_type, destination_name)
      .Code();
}

TsResult ReadErrorText(TsResult code, char* text) {
  if (text == nullptr) return engine::kInvalidParameter;
  const std::string message = Engine::Default().ErrorText(code);
  const std::size_t length = std::min<std::size_t>(message.size(), 255);
  std::memcpy(text, message.data(), length);
  text[length] = '\0';
  return engine::kOk;
}

template <typename Fn>
TsEntryPoint Entry(Fn function) {
  return reinterpret_cast<TsEntryPoint>(function);
}

}  // namespace

extern "C" TsEntryPoint TablesmithEngineEntry(std::uint32_t ordinal) {
  switch (ordinal) {
    case kTsReadTableProperties: return Entry<TsReadTablePropertiesFn>(&ReadTableProperties);
    case kTsCopyTable: return Entry<TsCopyTableFn>(&CopyTable);
    case kTsRestructureTable: return Entry<TsRestructureTableFn>(&RestructureTable);
    case kTsPackTable: return Entry<TsPackTableFn>(&PackTable);
    case kTsRegenerateIndexes: return Entry<TsRegenerateIndexesFn>(&RegenerateIndexes);
    case kTsReadErrorText: return Entry<TsReadErrorTextFn>(&ReadErrorText);
    default: return nullptr;
  }
}
