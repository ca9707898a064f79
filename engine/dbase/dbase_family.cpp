// The files of a dBASE table family, its records, and what DescribeFamily
// reports.
//
// Header bytes used here (docs/formats/dbf.md has the full layout):
//   OFFSET SIZE DESCRIPTION
//        0    1 version byte: 0x83, 0x8B and 0x8C name a .DBT
//       28    1 production index flag: bit 0 set when an .MDX belongs to it
#include "engine/dbase/dbase_family.h"

#include <algorithm>

#include "engine/base/names.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbf_header.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/storage/ini.h"

namespace engine::dbase {
std::vector<std::string> ListedIndexes(const std::string& inf_text) {
  std::vector<std::string> names;
  bool in_section = false;
  for (const IniLine& line : SplitIniLines(inf_text)) {
    if (line.kind == IniLine::Kind::kSection) {
      in_section = OpensSection(line, kInfIndexSection);
      continue;
    }
    if (!in_section || line.kind != IniLine::Kind::kEntry) continue;
    if (line.key.size() < 4 || !EqualsIgnoreCase(line.key.substr(0, 3), "NDX")) continue;
    std::string value = line.value;
    const std::size_t separator = value.find_last_of("/\\:");
    if (separator != std::string::npos) value = value.substr(separator + 1);
    if (value.empty()) continue;
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& known) { return EqualsIgnoreCase(known, value); })) {
      names.push_back(value);
    }
  }
  return names;
}

std::string NearbyIndex::Kind() const {
  switch (dialect) {
    case Dialect::kNdx: return "dBASE single index";
    case Dialect::kMdx: return "dBASE multiple index";
    case Dialect::kNtx: return "Clipper index";
    case Dialect::kIdx: return "FoxPro index";
    case Dialect::kCdx: return "FoxPro compound index";
  }
  return "index";
}

std::string NearbyIndex::OwnerText() const {
  std::string names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    names += (i == 0 ? "" : i + 1 == tables.size() ? " or " : ", ") + tables[i];
  }
  switch (owner) {
    case Owner::kOne: return this_table ? "this table" : names;
    case Owner::kNone: return "no table of this folder";
    case Owner::kUndecided: return names + " (its entries cannot tell which)";
    case Owner::kUnreadable: return "cannot be read: " + problem;
  }
  return "";
}

std::vector<std::string> Family::Files() const {
  std::vector<std::string> files = {dbf};
  for (const auto* companion : {&dbt, &mdx, &structural_cdx, &inf}) {
    if (*companion) files.push_back(**companion);
  }
  files.insert(files.end(), ndx.begin(), ndx.end());
  for (const NearbyIndex& index : nearby) {
    if (index.this_table || index.maybe_this_table) files.push_back(index.path);
  }
  return files;
}

std::vector<std::string> Family::Adopted(NearbyIndex::Dialect dialect) const {
  std::vector<std::string> paths;
  for (const NearbyIndex& index : nearby) {
    if (index.RebuiltWithTable() && index.dialect == dialect) paths.push_back(index.path);
  }
  return paths;
}

Status Family::Missing::Error() const { return Status::Error(kFileNotFound, path + ": " + why); }

Status Family::Whole() const { return missing.empty() ? Status::Ok() : missing.front().Error(); }

const Family::Missing* Family::FindMissing(const std::string& extension) const {
  for (const Missing& file : missing) {
    if (EqualsIgnoreCase(Extension(BaseName(file.path)), extension)) return &file;
  }
  return nullptr;
}

Result<Family> LoadFamily(Env& env, const std::string& dbf_path) {
  const std::string dir = DirName(dbf_path);
  const std::string base = StripExtension(BaseName(dbf_path));
  unsigned char head[kProductionIndexOffset + 1];
  {
    TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(dbf_path, OpenMode::kRead));
    TS_RETURN_IF_ERROR(ReadExactly(*file, 0, head, sizeof head, "table header"));
  }
  Family family;
  family.dbf = dbf_path;
  if (std::optional<std::string> memo = FindCompanion(env, dir, base, "DBT")) {
    family.dbt = JoinPath(dir, *memo);
  } else if (head[kVersionOffset] == kVersionLevel3Memo ||
             head[kVersionOffset] == kVersionLevel4Memo ||
             head[kVersionOffset] == kVersionLevel7Memo) {
    family.missing.push_back(
        {JoinPath(dir, base + ".DBT"), "the table header says it has this memo file"});
  }
  if (head[kProductionIndexOffset] & 0x01) {
    if (std::optional<std::string> mdx = FindCompanion(env, dir, base, "MDX")) {
      family.mdx = JoinPath(dir, *mdx);
    } else if (std::optional<std::string> cdx = FindCompanion(env, dir, base, "CDX")) {
      family.structural_cdx = JoinPath(dir, *cdx);
    } else {
      family.missing.push_back(
          {JoinPath(dir, base + ".MDX"), "the table header says it has this index"});
    }
  }
  std::optional<std::string> inf = FindCompanion(env, dir, base, "INF");
  if (!inf) return family;
  family.inf = JoinPath(dir, *inf);
  TS_ASSIGN_OR_RETURN(const std::string text, ReadIniFile(env, *family.inf, kMaxInfBytes));
  for (const std::string& wanted : ListedIndexes(text)) {
    TS_ASSIGN_OR_RETURN(const std::string found, FindEntryIgnoringCase(env, dir, wanted));
    if (found.empty() || env.Kind(found) != FileKind::kRegular) {
      family.missing.push_back({JoinPath(dir, wanted), "listed in " + *family.inf});
    } else {
      family.ndx.push_back(found);
    }
  }
  return family;
}

Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& dbf_path) {
  TS_ASSIGN_OR_RETURN(Family family, LoadFamily(env, dbf_path));
  TS_RETURN_IF_ERROR(family.Whole());
  // The index files beside it that are, or may be, its own go with it; a
  // header that cannot be read has none to weigh.
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(dbf_path, OpenMode::kRead));
  if (auto description = ProbeDbf(*file); description.IsOk()) {
    TS_RETURN_IF_ERROR(FindNearbyIndexes(env, description.Value(), &family, EngineOptions{}));
  }
  return family.Files();
}

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table) {
  FamilyInfo info;
  TS_ASSIGN_OR_RETURN(info.description, ProbeDbf(*table.file));
  TS_ASSIGN_OR_RETURN(Family family, LoadFamily(env, table.path));
  TS_RETURN_IF_ERROR(family.Whole());
  TS_RETURN_IF_ERROR(FindNearbyIndexes(env, info.description, &family, table.options));
  for (const std::string& path : family.Files()) info.files.push_back(BaseName(path));
  if (family.mdx) info.indexes.push_back(IndexSummary{BaseName(*family.mdx), {}, ""});
  if (family.structural_cdx) {
    info.indexes.push_back(IndexSummary{BaseName(*family.structural_cdx), {},
                                        "this table: FoxPro's structural index, which this "
                                        "engine does not read yet"});
  }
  for (const std::string& path : family.ndx) info.indexes.push_back(IndexSummary{BaseName(path), {}, ""});
  // Every index file beside the table, and whose it is.
  for (const NearbyIndex& index : family.nearby) {
    info.indexes.push_back(IndexSummary{BaseName(index.path), {}, index.OwnerText()});
  }
  // The tag lists; an index that cannot be read is listed without tags.
  auto tags = ListIndexTags(env, info.description, family);
  if (tags.IsOk()) {
    for (IndexSummary& index : info.indexes) {
      for (const IndexFileTags& listed : tags.Value()) {
        if (BaseName(listed.path) == index.file) index.tags = listed.tags;
      }
    }
  }
  // What the header names; the indexes are read for it by check and rebuild.
  const CharacterKeys order = DriverCharacterKeys(info.description, family.dbf);
  info.sort_order = order.Describe();
  info.sort_order_modelled = order.driver.Modelled();

  // The records the pack keeps, as far as they can be told apart.
  const Status counted = ForEachRecord(
      *table.file, info.description, RecordScope::kAll,
      [&](std::uint64_t, std::uint8_t* record) {
        if (record[0] != kRecordDeleted) ++info.live_records;
        return Status::Ok();
      });
  if (!counted.IsOk() && counted.Code() != kCorruptFile) return counted;
  return info;
}

}  // namespace engine::dbase
