#include "engine/base/names.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {
namespace {

bool IsFamilyExtension(const std::string& extension) {
  return EqualsIgnoreCase(extension, "DB") || IsCompanionExtension(extension);
}

bool Claims(Env&, const std::string&, const HeaderBytes& header) {
  return IsDbTableMark(header.bytes.data(), header.bytes.size());
}

Result<TableDescription> Probe(const std::string& path, const HeaderBytes& header) {
  return ParseDbHeader(path, header.bytes.data(), header.bytes.size(), header.file_size);
}

}  // namespace

const Driver& TheDriver() {
  static const Driver driver({"PARADOX", "DB", nullptr, Claims, IsFamilyExtension, Probe, FamilyFiles,
                              DescribeFamily, PackTable, RegenerateIndexes, CheckTable});
  return driver;
}

Result<TableDescription> ProbeDb(File& file) { return TheDriver().Probe(file); }

}  // namespace engine::paradox
