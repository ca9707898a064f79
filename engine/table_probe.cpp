// Reads the first bytes of a table and hands them to the format's parser;
// the byte layouts are in dbase/dbf_header.h and paradox/db_header.h.
#include "engine/table_probe.h"

#include <algorithm>
#include <vector>

#include "engine/dbase/dbf_header.h"
#include "engine/paradox/db_header.h"

namespace engine {
namespace {

// Both formats keep the header length in 16 bits, so this many bytes hold
// any header.
constexpr std::size_t kMaxHeaderBytes = 0xFFFF;

}  // namespace

Result<TableDescription> ProbeTable(File& file, TableKind kind) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t file_size, file.Size());
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kMaxHeaderBytes));
  std::vector<std::uint8_t> bytes(n);
  if (n > 0) TS_RETURN_IF_ERROR(ReadExactly(file, 0, bytes.data(), n, "table header"));
  if (kind == TableKind::kDbase) {
    return dbase::ParseDbfHeader(file.Path(), bytes.data(), n, file_size);
  }
  return paradox::ParseDbHeader(file.Path(), bytes.data(), n, file_size);
}

const char* DriverName(TableKind kind) {
  return kind == TableKind::kDbase ? "DBASE" : "PARADOX";
}

}  // namespace engine
