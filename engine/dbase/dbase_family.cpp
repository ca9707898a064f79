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
namespace {

constexpr std::size_t kReadChunkBytes = 1 << 20;

bool IsRecordFlag(std::uint8_t flag) { return flag == kRecordLive || flag == kRecordDeleted; }

// The first record at or after `from` whose flag is a record's, if any.
Result<std::optional<std::uint64_t>> NextRecordFlag(File& data, std::uint64_t header_length,
                                                    std::uint64_t record_length,
                                                    std::uint64_t from, std::uint64_t whole) {
  std::vector<std::uint8_t> chunk;
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kReadChunkBytes / record_length);
  for (std::uint64_t first = from; first < whole; first += per_chunk) {
    const std::uint64_t count = std::min(per_chunk, whole - first);
    chunk.resize(static_cast<std::size_t>(count * record_length));
    TS_RETURN_IF_ERROR(ReadExactly(data, header_length + first * record_length, chunk.data(),
                                   chunk.size(), "records"));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (IsRecordFlag(chunk[static_cast<std::size_t>(i * record_length)])) {
        return std::optional<std::uint64_t>(first + i);
      }
    }
  }
  return std::optional<std::uint64_t>();
}

}  // namespace

Result<bool> EndMarkAt(File& data, std::uint64_t offset) {
  // Zero padding before a mark is a few bytes; a long run of zeros is no
  // record either way.
  constexpr std::size_t kLookBytes = 4096;
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  if (offset >= size) return false;
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(kLookBytes, size - offset)));
  TS_RETURN_IF_ERROR(ReadExactly(data, offset, bytes.data(), bytes.size(), "end of the records"));
  for (const std::uint8_t byte : bytes) {
    if (byte != 0) return byte == kEndOfFile;
  }
  return false;
}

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

Status Family::FoxProIndexRefusal() const {
  if (!structural_cdx) return Status::Ok();
  return Status::Error(
      kNotSupported, *structural_cdx +
                         ": the table header flags a structural index, which in FoxPro's dialect "
                         "is this .CDX of the table's name, not a dBASE .MDX; this engine cannot "
                         "rebuild FoxPro indexes yet, and nothing was changed");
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

Status ForEachRecord(File& data, const TableDescription& description, RecordScope scope,
                     const std::function<Status(std::uint64_t, std::uint8_t*)>& visit) {
  const std::uint64_t header_length = description.header_length;
  const std::uint64_t record_length = description.record_length;
  if (record_length == 0) return Status::Error(kCorruptHeader, data.Path() + ": record length 0");
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  // Whole records after the header: a trailing 0x1A and a partial last
  // record are no records.
  const std::uint64_t whole = size > header_length ? (size - header_length) / record_length : 0;
  const std::uint64_t counted = std::min<std::uint64_t>(description.record_count, whole);
  const std::uint64_t last = scope == RecordScope::kAll ? whole : counted;
  // A small table needs no more buffer than its records.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(kReadChunkBytes / record_length, last));
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(per_chunk * record_length));
  for (std::uint64_t first = 0; first < last; first += per_chunk) {
    const std::uint64_t count = std::min(per_chunk, last - first);
    TS_RETURN_IF_ERROR(ReadExactly(data, header_length + first * record_length, chunk.data(),
                                   static_cast<std::size_t>(count * record_length), "records"));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t* record = chunk.data() + static_cast<std::size_t>(i * record_length);
      const std::uint64_t at = first + i;
      if (at >= counted && !IsRecordFlag(record[0])) {
        TS_ASSIGN_OR_RETURN(const bool marked,
                            EndMarkAt(data, header_length + at * record_length));
        if (marked) return Status::Ok();
        TS_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> later,
                            NextRecordFlag(data, header_length, record_length, at + 1, whole));
        if (!later) return Status::Ok();
        return Status::Corrupt(
            kCorruptFile, data.Path(), header_length + at * record_length,
            "record " + std::to_string(at + 1) + ", past the header's count of " +
                std::to_string(description.record_count) +
                ", is neither live nor deleted while record " + std::to_string(*later + 1) +
                " after it is; where the table ends cannot be told");
      }
      TS_RETURN_IF_ERROR(visit(at + 1, record));
    }
  }
  // Told after the records that are there, so that a listing can still
  // count them.
  if (scope == RecordScope::kAll && whole < description.record_count) {
    return Status::Corrupt(kCorruptFile, data.Path(), header_length + whole * record_length,
                           "the header counts " + std::to_string(description.record_count) +
                               " records, the file holds only " + std::to_string(whole) +
                               " whole records");
  }
  return Status::Ok();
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
