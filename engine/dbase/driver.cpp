/*
 * Ties the dBASE functions for claiming, parsing, packing, reindexing and checking a table into
 * one shared Driver, through which ProbeDbf also sends an already open file.
 */
#include "engine/base/names.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbf_header.h"

namespace engine::dbase {
namespace {

bool IsCompanionExtension(const std::string& extension) {
  for (const char* known : {"DBF", "DBT", "MDX", "INF"}) {
    if (EqualsIgnoreCase(extension, known)) return true;
  }
  return false;
}

bool Claims(Env&, const std::string&, const HeaderBytes& header) {
  // The empty test guards the read of the version byte, so an empty file is not claimed.
  return !header.bytes.empty() && IsDbaseVersion(header.bytes[kVersionOffset]);
}

Result<TableDescription> Probe(const std::string& path, const HeaderBytes& header) {
  return ParseDbfHeader(path, header.bytes.data(), header.bytes.size(), header.file_size);
}

}  // namespace

const Driver& TheDriver() {
  // Built on the first call and shared by later ones.
  static const Driver driver({"DBASE", "DBF", nullptr, Claims, IsCompanionExtension, Probe, FamilyFiles,
                              DescribeFamily, PackTable, RegenerateIndexes, CheckTable});
  return driver;
}

Result<TableDescription> ProbeDbf(File& file) { return TheDriver().Probe(file); }

}  // namespace engine::dbase
