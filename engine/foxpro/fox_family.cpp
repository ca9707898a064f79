/*
 * Works out which files belong with a table. Companions named after the table are looked up first,
 * and those its header promises but the folder lacks are recorded as missing. With a description
 * at hand, the remaining index files in the folder are then matched by the field names in their
 * keys and filters. Other tables are read once, when the first matching index needs them, to tell
 * which of them it would suit as well. A file system error ends the search, while an index that is
 * merely unreadable is listed with its problem.
 */
#include "engine/foxpro/fox_family.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "engine/base/names.h"
#include "engine/xbase/key_expression.h"
#include "engine/foxpro/fox_header.h"
#include "engine/xbase/foreign_index.h"

namespace engine::foxpro {
namespace {

bool IsContainer(const std::string& path) { return EqualsIgnoreCase(Extension(BaseName(path)), "DBC"); }

// Folds ASCII letters only, so bytes of a code page above 0x7F stay as they are. Field names from
// a description and from FieldNamesOf both pass through here, which makes the set comparisons
// independent of case.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

Result<xbase::ForeignIndex> ReadIndexHeader(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  return EqualsIgnoreCase(Extension(BaseName(path)), "IDX") ? xbase::ReadIdxHeader(*file, path)
                                                            : xbase::ReadCdxHeader(*file, path);
}

// A key with tag CITY, expression UPPER(CITY) and filter AGE>3 becomes "CITY: UPPER(CITY) FOR
// AGE>3". Without a tag the text starts at the expression.
std::vector<std::string> KeyTexts(const xbase::ForeignIndex& index) {
  std::vector<std::string> keys;
  for (const auto& key : index.keys) {
    std::string text = key.tag.empty() ? key.expression : key.tag + ": " + key.expression;
    if (!key.filter.empty()) text += " FOR " + key.filter;
    keys.push_back(std::move(text));
  }
  return keys;
}

// True when a table file of `stem` beside the index flags a structural
// index in its header: the .CDX of that name is that table's.
bool IsStructuralOfATable(Env& env, const std::string& dir, const std::string& stem) {
  // Both kinds of table are tried, since either may own the name. One that cannot be opened or is
  // too short to hold the flags byte counts as no owner, so the index stays a candidate for the
  // caller.
  for (const char* extension : {"DBF", "DBC"}) {
    std::optional<std::string> table = FindCompanion(env, dir, stem, extension);
    if (!table) continue;
    auto file = env.Open(JoinPath(dir, *table), OpenMode::kRead);
    if (!file.IsOk()) continue;
    std::uint8_t head[kTableFlagsOffset + 1];
    if (!ReadExactly(*file.Value(), 0, head, sizeof head, "table header").IsOk()) continue;
    if (head[kTableFlagsOffset] & kFlagStructuralIndex) return true;
  }
  return false;
}

// The field names, in upper case, of the xBase table at `path`: none when
// its header cannot be read as one. A read that the file system fails is
// the error.
Result<std::set<std::string>> FieldNamesOf(Env& env, const std::string& path) {
  std::set<std::string> names;
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  std::uint8_t head[32];
  // A file too short for a header is simply no table and gives an empty set. A failure of the file
  // system must not pass for that, so it goes back to the caller.
  if (const Status read = ReadExactly(*file, 0, head, sizeof head, "table header"); !read.IsOk()) {
    if (IsFileSystemError(read.Code())) return read;
    return names;
  }
  // Little-endian: bytes 0x61 0x00 give 97, which is the 32-byte file header, two descriptors and
  // the terminator.
  const std::size_t header_length = head[8] | (head[9] << 8);
  // dBASE 7 tables describe their fields in another layout: they name none here.
  if ((head[0] & 0x07) == 0x04 || header_length < 32 + 1 || header_length > 65535) return names;
  // The length check above guarantees at least 33, so this subtraction cannot wrap and the buffer
  // is not empty.
  std::vector<std::uint8_t> bytes(header_length - 32);
  if (const Status read = ReadExactly(*file, 32, bytes.data(), bytes.size(), "field descriptors");
      !read.IsOk()) {
    if (IsFileSystemError(read.Code())) return read;
    return names;
  }
  // For a header length of 97 the buffer has 65 bytes: descriptors start at 0 and 32, and 64 holds
  // the terminator. The size test comes first so that a header without a terminator ends the loop
  // inside the buffer.
  for (std::size_t at = 0; at + 32 <= bytes.size() && bytes[at] != 0x0D; at += 32) {
    std::size_t length = 0;
    while (length < 11 && bytes[at + length] != 0) ++length;
    // The scan stops at 11 bytes because a name that fills its slot has no zero after it.
    names.insert(Upper(std::string(reinterpret_cast<const char*>(bytes.data() + at), length)));
  }
  return names;
}

}  // namespace

std::vector<std::string> FoxFamily::Files() const {
  std::vector<std::string> files = {table};
  if (memo) files.push_back(*memo);
  if (structural) files.push_back(*structural);
  for (const Nearby& index : nearby) files.push_back(index.path);
  return files;
}

// Reports one file even when several are missing; the full list stays in `missing`.
Status FoxFamily::Whole() const {
  if (missing.empty()) return Status::Ok();
  return Status::Error(kFileNotFound, missing.front().path + ": " + missing.front().why);
}

Result<std::vector<std::string>> IndexKeys(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const xbase::ForeignIndex index, ReadIndexHeader(env, path));
  return KeyTexts(index);
}

Result<FoxFamily> LoadFoxFamily(Env& env, const std::string& path,
                                const TableDescription* description) {
  const std::string dir = DirName(path);
  const std::string stem = StripExtension(BaseName(path));
  const bool container = IsContainer(path);
  const char* memo_extension = container ? "DCT" : "FPT";
  const char* index_extension = container ? "DCX" : "CDX";
  FoxFamily family;
  family.table = path;
  // A file found by name is taken whether or not the header mentions it. The header matters only
  // when none is found: then a promised memo file or index is recorded as missing, under the path
  // it should have.
  if (std::optional<std::string> memo = FindCompanion(env, dir, stem, memo_extension)) {
    family.memo = JoinPath(dir, *memo);
  } else if (description != nullptr && description->has_memo) {
    family.missing.push_back({JoinPath(dir, stem + "." + memo_extension),
                              "the table header says it has this memo file"});
  }
  if (std::optional<std::string> cdx = FindCompanion(env, dir, stem, index_extension)) {
    family.structural = JoinPath(dir, *cdx);
  } else if (description != nullptr && description->has_production_index) {
    family.missing.push_back({JoinPath(dir, stem + "." + index_extension),
                              "the table header says it has this structural index"});
  }
  // Matching the other indexes needs the field list, so without a description the search ends
  // here.
  if (description == nullptr) return family;

  // Both the header name and the long name go in, because a key may use either one: CONTACT_TY and
  // CONTACT_TYPE_ID can mean the same field.
  std::set<std::string> fields;
  for (const FieldInfo& field : description->fields) {
    fields.insert(Upper(field.name));
    if (!field.long_name.empty()) fields.insert(Upper(field.long_name));
  }
  TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(dir));
  // Sorting makes the order of `nearby` and `also_fits` independent of how the file system lists
  // the folder.
  std::sort(names.begin(), names.end());
  // The other tables of the folder, read when an index needs them.
  std::optional<std::vector<std::pair<std::string, std::set<std::string>>>> others;
  // Fills `others` on the first call and returns at once on later ones. If a read fails halfway
  // the list is left partial, so the caller must give up on the error, as the loop below does.
  const auto read_other_tables = [&]() -> Status {
    if (others) return Status::Ok();
    others.emplace();
    for (const std::string& name : names) {
      const std::string extension = Extension(name);
      if (!EqualsIgnoreCase(extension, "DBF") && !EqualsIgnoreCase(extension, "DBC")) continue;
      if (name == BaseName(path) || name.empty() || name[0] == '.') continue;
      const std::string other = JoinPath(dir, name);
      if (env.Kind(other) != FileKind::kRegular) continue;
      TS_ASSIGN_OR_RETURN(std::set<std::string> other_fields, FieldNamesOf(env, other));
      others->emplace_back(name, std::move(other_fields));
    }
    return Status::Ok();
  };
  for (const std::string& name : names) {
    const std::string extension = Extension(name);
    const bool idx = EqualsIgnoreCase(extension, "IDX");
    if (!idx && !EqualsIgnoreCase(extension, "CDX")) continue;
    const std::string index_path = JoinPath(dir, name);
    // The structural index is already in the family and must not be listed twice.
    if (family.structural && BaseName(*family.structural) == name) continue;
    if (env.Kind(index_path) != FileKind::kRegular) continue;
    // An index that another table flags as structural belongs to that table, even if its keys
    // happen to name only fields found here. The test is confined to .CDX files because the flag
    // concerns no .IDX.
    if (!idx && IsStructuralOfATable(env, dir, StripExtension(name))) continue;
    auto index = ReadIndexHeader(env, index_path);
    if (!index.IsOk()) {
      // A damaged index is kept, with the reason and no keys, since its owner cannot be told.
      if (IsFileSystemError(index.Code())) return index.status();
      family.nearby.push_back({index_path, index.status().Message(), {}, {}});
      continue;
    }
    // Collects the names from the filters as well as the expressions: an index on CITY with a
    // filter on AGE needs a table that has both.
    std::set<std::string> used;
    for (const auto& key : index.Value().keys) {
      for (const std::string* text : {&key.expression, &key.filter}) {
        for (const std::string& name : ReferencedNames(*text)) used.insert(name);
      }
    }
    // std::includes needs both ranges sorted, which std::set ensures. {AGE, CITY} fits {AGE, CITY,
    // NAME} but not {CITY, NAME}. An index whose keys name no field fits every table.
    const auto fits = [&](const std::set<std::string>& table_fields) {
      return std::includes(table_fields.begin(), table_fields.end(), used.begin(), used.end());
    };
    if (!fits(fields)) continue;
    FoxFamily::Nearby nearby{index_path, "", KeyTexts(index.Value()), {}};
    TS_RETURN_IF_ERROR(read_other_tables());
    for (const auto& [name, table_fields] : *others) {
      // An empty set marks a table whose fields could not be read. It must be excluded here,
      // because an index that names no field would otherwise fit it.
      if (!table_fields.empty() && fits(table_fields)) nearby.also_fits.push_back(name);
    }
    family.nearby.push_back(std::move(nearby));
  }
  return family;
}

}  // namespace engine::foxpro
