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

}  // namespace

const Driver& TheDriver() {
  static const Driver driver({TableKind::kDbase, "DBASE", "DBF", IsCompanionExtension, ProbeDbf,
                              FamilyFiles, DescribeFamily, PackTable, RegenerateIndexes,
                              CheckTable});
  return driver;
}

Result<TableDescription> ProbeDbf(File& file) {
  TS_ASSIGN_OR_RETURN(const HeaderBytes header, ReadHeaderBytes(file));
  return ParseDbfHeader(file.Path(), header.bytes.data(), header.bytes.size(), header.file_size);
}

}  // namespace engine::dbase
