#include "engine/paradox/db_table.h"

#include <algorithm>

#include "engine/paradox/db_header.h"

namespace engine::paradox {

std::string TextAt(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t* end) {
  std::size_t stop = at;
  while (stop < bytes.size() && bytes[stop] != 0) ++stop;
  if (stop >= bytes.size()) {
    if (end != nullptr) *end = bytes.size();
    return "";
  }
  if (end != nullptr) *end = stop + 1;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(stop));
}

Result<DbTable> LoadDbTable(File& file, const std::string& path) {
  DbTable table;
  table.path = path;
  TS_ASSIGN_OR_RETURN(table.file_size, file.Size());
  // ParseDbHeader wants the first min(size, 64 KB) bytes; the header lies within.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(table.file_size, 0xFFFF)));
  TS_RETURN_IF_ERROR(ReadExactly(file, 0, bytes.data(), bytes.size(), "the table header"));
  TS_ASSIGN_OR_RETURN(table.description,
                      ParseDbHeader(path, bytes.data(), bytes.size(), table.file_size));
  TS_ASSIGN_OR_RETURN(table.blocks,
                      ParseBlockFileHeader(path, bytes.data(), bytes.size(), table.file_size));
  table.header.assign(bytes.begin(), bytes.begin() + table.blocks.header_size);

  const TableDescription& d = table.description;
  std::uint32_t offset = 0;
  std::vector<KeyField> key;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    table.field_offsets.push_back(offset);
    if (i < d.key_field_count) {
      key.push_back({offset, d.fields[i].length, static_cast<std::uint8_t>(d.fields[i].type),
                     false, d.fields[i].name});
      table.key_size = offset + d.fields[i].length;
    }
    offset += d.fields[i].length;
  }

  // After the field names: the field numbers, then the sort order's name.
  // Encrypted tables keep other data in between; their name stays unread.
  table.sort_order_id = table.header[kSortOrderOffset];
  const std::size_t n = d.fields.size();
  std::size_t at = FieldListOffset(d.version_byte) + n * 2 + 4 + n * 4 +
                   TableNameSize(d.version_byte);
  for (std::size_t i = 0; i < n; ++i) TextAt(table.header, at, &at);
  if (!d.encrypted) table.sort_order_name = TextAt(table.header, at + n * 2, nullptr);
  table.collation = collation::ForParadoxSortOrder(table.sort_order_id, table.sort_order_name);
  table.key_order = KeyOrder(std::move(key), table.collation);
  return table;
}

}  // namespace engine::paradox
