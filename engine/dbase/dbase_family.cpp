// The files of a dBASE table family, and what DescribeFamily reports.
//
// Header bytes used here (docs/formats/dbf.md has the full layout):
//   OFFSET SIZE DESCRIPTION
//        0    1 version byte: 0x83, 0x8B and 0x8C name a .DBT
//       28    1 production index flag: bit 0 set when an .MDX belongs to it
//
// A .DBT beside the table belongs to it whatever the version byte says: a
// memo file is never left behind.
// The .INF is a small INI file; its section [dbase III+ indexes] lists the
// table's .NDX files as NDX1=NAME.NDX, NDX2=..., in any case.
#include <algorithm>
#include <cctype>

#include "engine/catalog.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbf_header.h"
#include "engine/dbase/index_rebuild.h"

namespace engine::dbase {
namespace {

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// The .NDX names that the .INF lists, in its order, without any directory
// part (a path written on another system names a file beside the table).
Result<std::vector<std::string>> ListedIndexes(Env& env, const std::string& inf_path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(inf_path, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(std::uint64_t size, file->Size());
  // An .INF is a few lines; a huge one is no .INF of ours to trust.
  constexpr std::uint64_t kMaxInfSize = 64 * 1024;
  if (size > kMaxInfSize) {
    return Status::Corrupt(kCorruptFile, inf_path, kMaxInfSize, "the .INF file is too large");
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  TS_RETURN_IF_ERROR(ReadExactly(*file, 0, text.data(), text.size(), ".INF file"));
  std::vector<std::string> names;
  bool in_section = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      in_section = line.back() == ']' &&
                   EqualsIgnoreCase(Trim(line.substr(1, line.size() - 2)), "dbase III+ indexes");
      continue;
    }
    if (!in_section) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = Trim(line.substr(0, equals));
    if (key.size() < 4 || !EqualsIgnoreCase(key.substr(0, 3), "NDX")) continue;
    std::string value = Trim(line.substr(equals + 1));
    std::size_t separator = value.find_last_of("/\\:");
    if (separator != std::string::npos) value = value.substr(separator + 1);
    if (value.empty()) continue;
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& known) { return EqualsIgnoreCase(known, value); })) {
      names.push_back(value);
    }
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& dbf_path) {
  const std::string dir = DirName(dbf_path);
  const std::string base = StripExtension(BaseName(dbf_path));
  // Only the two flag bytes are read: a header that fails a deeper check
  // still has a family to copy.
  unsigned char head[kProductionIndexOffset + 1];
  {
    TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(dbf_path, OpenMode::kRead));
    TS_RETURN_IF_ERROR(ReadExactly(*file, 0, head, sizeof head, "table header"));
  }
  std::vector<std::string> files = {dbf_path};
  std::optional<std::string> memo = FindCompanion(env, dir, base, "DBT");
  if (memo) {
    files.push_back(JoinPath(dir, *memo));
  } else if (head[kVersionOffset] == kVersionLevel3Memo ||
             head[kVersionOffset] == kVersionLevel4Memo ||
             head[kVersionOffset] == kVersionLevel7Memo) {
    return Status::Error(kFileNotFound, JoinPath(dir, base + ".DBT") +
                                            ": the table header says it has this memo file");
  }
  if (head[kProductionIndexOffset] & 0x01) {
    std::optional<std::string> mdx = FindCompanion(env, dir, base, "MDX");
    if (!mdx) {
      return Status::Error(kFileNotFound, JoinPath(dir, base + ".MDX") +
                                              ": the table header says it has this index");
    }
    files.push_back(JoinPath(dir, *mdx));
  }
  std::optional<std::string> inf = FindCompanion(env, dir, base, "INF");
  if (inf) {
    const std::string inf_path = JoinPath(dir, *inf);
    files.push_back(inf_path);
    TS_ASSIGN_OR_RETURN(std::vector<std::string> listed, ListedIndexes(env, inf_path));
    TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(dir));
    for (const std::string& wanted : listed) {
      std::optional<std::string> found;
      for (const std::string& name : names) {
        if (EqualsIgnoreCase(name, wanted) && (!found || name < *found) &&
            env.Kind(JoinPath(dir, name)) == FileKind::kRegular) {
          found = name;
        }
      }
      if (!found) {
        return Status::Error(kFileNotFound,
                             JoinPath(dir, wanted) + ": listed in " + inf_path);
      }
      files.push_back(JoinPath(dir, *found));
    }
  }
  return files;
}

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table) {
  FamilyInfo info;
  TS_ASSIGN_OR_RETURN(info.description, ProbeTable(*table.file, TableKind::kDbase));
  TS_ASSIGN_OR_RETURN(std::vector<std::string> files, FamilyFiles(env, table.path));
  for (const std::string& path : files) {
    std::string name = BaseName(path);
    const std::string extension = Extension(name);
    if (EqualsIgnoreCase(extension, "MDX") || EqualsIgnoreCase(extension, "NDX")) {
      info.indexes.push_back(IndexSummary{name, {}});
    }
    info.files.push_back(std::move(name));
  }
  // The tag lists; an index that cannot be read is listed without tags.
  auto tags = ListIndexTags(env, info.description, table.path);
  if (tags.IsOk()) {
    for (IndexSummary& index : info.indexes) {
      for (const IndexFileTags& listed : tags.Value()) {
        if (BaseName(listed.path) == index.file) index.tags = listed.tags;
      }
    }
  }

  // Count the records wholly present, whatever the header's count says, as
  // the pack keeps them: past the count, only while the flag is a record's.
  const std::uint64_t header_length = info.description.header_length;
  const std::uint64_t record_length = info.description.record_length;
  const std::uint64_t counted = info.description.record_count;
  TS_ASSIGN_OR_RETURN(std::uint64_t size, table.file->Size());
  if (record_length == 0 || size <= header_length) return info;
  const std::uint64_t records = (size - header_length) / record_length;
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, (1 << 20) / record_length);
  std::vector<unsigned char> chunk;
  for (std::uint64_t first = 0; first < records; first += per_chunk) {
    const std::uint64_t count = std::min(per_chunk, records - first);
    chunk.resize(static_cast<std::size_t>(count * record_length));
    TS_RETURN_IF_ERROR(ReadExactly(*table.file, header_length + first * record_length,
                                   chunk.data(), chunk.size(), "records"));
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char flag = chunk[static_cast<std::size_t>(i * record_length)];
      if (first + i >= counted && flag != kRecordLive && flag != kRecordDeleted) return info;
      if (flag != kRecordDeleted) ++info.live_records;
    }
  }
  return info;
}

}  // namespace engine::dbase
