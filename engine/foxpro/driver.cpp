/*
 * Gathers the FoxPro functions into the single Driver record that callers get from TheDriver, with
 * the claim and probe steps adapted here to a file's leading bytes.
 */
#include "engine/base/names.h"
#include "engine/foxpro/fox_header.h"
#include "engine/foxpro/foxpro_driver.h"

namespace engine::foxpro {
namespace {

bool IsCompanionExtension(const std::string& extension) {
  for (const char* known : {"DBF", "FPT", "CDX", "DBC", "DCT", "DCX"}) {
    if (EqualsIgnoreCase(extension, known)) return true;
  }
  return false;
}

// The emptiness test has to come first, because an empty file has no version byte to index.
bool Claims(Env&, const std::string&, const HeaderBytes& header) {
  return !header.bytes.empty() && IsFoxProVersion(header.bytes[kVersionOffset]);
}

Result<TableDescription> Probe(const std::string& path, const HeaderBytes& header) {
  return ParseFoxHeader(path, header.bytes.data(), header.bytes.size(), header.file_size);
}

}  // namespace

// The driver is built on the first call, and later callers share that instance.
const Driver& TheDriver() {
  static const Driver driver({kTypeName, "DBF", "DBC", Claims, IsCompanionExtension, Probe, FamilyFiles,
                              DescribeFamily, PackTable, RegenerateIndexes, CheckTable});
  return driver;
}

}  // namespace engine::foxpro
