#include "engine/foxpro/container_names.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/foxpro/fox_header.h"
#include "engine/xbase/record_stream.h"

namespace engine::foxpro {
namespace {

constexpr std::size_t kShortNameLength = 10;

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Trimmed(const std::uint8_t* bytes, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(bytes), length);
  const std::size_t end = text.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The container the backlink names, found case-insensitively from the
// table's folder.
std::optional<std::string> ContainerPath(Env& env, const std::string& table_path,
                                         const std::string& backlink) {
  std::string relative = backlink;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  const std::string joined = JoinPath(DirName(table_path), relative);
  const std::string name = BaseName(joined);
  const std::optional<std::string> found =
      FindCompanion(env, DirName(joined), StripExtension(name), Extension(name));
  if (!found) return std::nullopt;
  return JoinPath(DirName(joined), *found);
}

struct ContainerField {
  std::size_t offset = 0;
  std::size_t length = 0;
  char type = 0;
};

}  // namespace

Status AddContainerNames(Env& env, const std::string& path, TableDescription* description) {
  if (!IsVisualFoxPro(description->version_byte) || description->header_length < kBacklinkSize) {
    return Status::Ok();
  }
  std::unique_ptr<File> table;
  {
    auto opened = env.Open(path, OpenMode::kRead);
    if (!opened.IsOk()) return Status::Ok();
    table = std::move(opened).Value();
  }
  std::vector<std::uint8_t> backlink(kBacklinkSize);
  if (!ReadExactly(*table, description->header_length - kBacklinkSize, backlink.data(),
                   backlink.size(), "backlink")
           .IsOk()) {
    return Status::Ok();
  }
  const std::optional<std::string> container =
      ContainerPath(env, path, Trimmed(backlink.data(), backlink.size()));
  if (!container) return Status::Ok();
  auto file = env.Open(*container, OpenMode::kRead);
  if (!file.IsOk()) return Status::Ok();
  std::vector<std::uint8_t> header(kMaxHeaderBytes);
  auto size = file.Value()->Size();
  if (!size.IsOk()) return Status::Ok();
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size.Value(), header.size()));
  if (!ReadExactly(*file.Value(), 0, header.data(), n, "container header").IsOk()) return Status::Ok();
  auto parsed = ParseFoxHeader(*container, header.data(), n, size.Value());
  if (!parsed.IsOk()) return Status::Ok();
  const TableDescription& dbc = parsed.Value();
  std::map<std::string, ContainerField> columns;
  std::size_t offset = 1;
  for (const FieldInfo& field : dbc.fields) {
    columns[Upper(field.name)] = {offset, field.length, field.type};
    offset += field.length;
  }
  const auto id = columns.find("OBJECTID");
  const auto parent = columns.find("PARENTID");
  const auto type = columns.find("OBJECTTYPE");
  const auto name = columns.find("OBJECTNAME");
  if (id == columns.end() || parent == columns.end() || type == columns.end() ||
      name == columns.end() || id->second.type != 'I' || parent->second.type != 'I' ||
      id->second.length != 4 || parent->second.length != 4) {
    return Status::Ok();
  }
  struct Object {
    std::int32_t id, parent;
    std::string type, name;
  };
  std::vector<Object> objects;
  const Status read = xbase::ForEachRecord(
      *file.Value(), dbc, xbase::RecordScope::kCounted,
      [&](std::uint64_t, std::uint8_t* record) {
        if (record[0] == xbase::kRecordDeleted) return Status::Ok();
        objects.push_back({static_cast<std::int32_t>(GetLe32(record + id->second.offset)),
                           static_cast<std::int32_t>(GetLe32(record + parent->second.offset)),
                           Upper(Trimmed(record + type->second.offset, type->second.length)),
                           Trimmed(record + name->second.offset, name->second.length)});
        return Status::Ok();
      });
  if (!read.IsOk()) return Status::Ok();
  const std::string stem = Upper(StripExtension(BaseName(path)));
  std::optional<std::int32_t> table_id;
  for (const Object& object : objects) {
    if (object.type != "TABLE" || Upper(object.name) != stem) continue;
    if (table_id) return Status::Ok();  // listed twice: which is meant cannot be told
    table_id = object.id;
  }
  if (!table_id) return Status::Ok();
  // The table's fields in the container come in the header's order, the
  // hidden _NullFlags left out. Where two long names begin alike, the
  // header cuts the second shorter and numbers it (CONTACT_TY, CONTACT_T2):
  // each header name, its number taken off, must begin its long name, or
  // none is given.
  std::vector<std::string> long_names;
  for (const Object& object : objects) {
    if (object.type == "FIELD" && object.parent == *table_id) long_names.push_back(object.name);
  }
  std::vector<FieldInfo*> named;
  for (FieldInfo& field : description->fields) {
    if (!(field.type == '0' && (field.flags & 0x01))) named.push_back(&field);
  }
  if (long_names.size() != named.size()) return Status::Ok();
  for (std::size_t i = 0; i < named.size(); ++i) {
    std::string stem = Upper(named[i]->name);
    if (Upper(long_names[i]) == stem) continue;
    if (long_names[i].size() <= kShortNameLength) return Status::Ok();
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.pop_back();
    if (stem.empty() || Upper(long_names[i]).rfind(stem, 0) != 0) return Status::Ok();
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (Upper(long_names[i]) != Upper(named[i]->name)) named[i]->long_name = long_names[i];
  }
  return Status::Ok();
}

}  // namespace engine::foxpro
