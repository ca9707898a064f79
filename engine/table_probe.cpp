// Hands a table file to the driver of its kind, which reads the header.
#include "engine/table_probe.h"

namespace engine {

Result<TableDescription> ProbeTable(File& file, TableKind kind) {
  const Driver* driver = DriverForKind(kind);
  if (driver == nullptr) {
    return Status::Error(kUnknownTableType, file.Path() + ": no driver serves this kind");
  }
  return driver->Probe(file);
}

const char* DriverName(TableKind kind) {
  const Driver* driver = DriverForKind(kind);
  return driver != nullptr ? driver->Name() : "";
}

}  // namespace engine
