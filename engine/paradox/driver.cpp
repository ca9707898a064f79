#include "engine/base/names.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {
namespace {

bool IsFamilyExtension(const std::string& extension) {
  return EqualsIgnoreCase(extension, "DB") || IsCompanionExtension(extension);
}

}  // namespace

const Driver& TheDriver() {
  static const Driver driver({TableKind::kParadox, "PARADOX", "DB", IsFamilyExtension, ProbeDb,
                              FamilyFiles, DescribeFamily, PackTable, RegenerateIndexes,
                              CheckTable});
  return driver;
}

Result<TableDescription> ProbeDb(File& file) {
  TS_ASSIGN_OR_RETURN(const HeaderBytes header, ReadHeaderBytes(file));
  return ParseDbHeader(file.Path(), header.bytes.data(), header.bytes.size(), header.file_size);
}

}  // namespace engine::paradox
