#include "engine/dbase/index_rebuild.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>

#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_tree.h"
#include "engine/dbase/key_expression.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/ndx.h"
#include "engine/catalog.h"

namespace engine::dbase {
namespace {

constexpr std::size_t kMaxInfBytes = 64 * 1024;
constexpr std::size_t kReadChunkBytes = 1 << 20;
constexpr std::size_t kMaxFindingsPerIndex = 10;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

std::string Stem(const std::string& path) { return StripExtension(BaseName(path)); }

// The .NDX names the table's .INF lists, in order.
Result<std::vector<std::string>> InfIndexNames(Env& env, const std::string& dbf_path) {
  const std::string dir = DirName(dbf_path);
  TS_ASSIGN_OR_RETURN(const std::string inf_path, FindEntryIgnoringCase(env, dir, Stem(dbf_path) + ".INF"));
  std::vector<std::string> names;
  if (inf_path.empty()) return names;
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> inf, env.Open(inf_path, OpenMode::kRead));
  std::string text(kMaxInfBytes, '\0');
  std::size_t got = 0;
  TS_RETURN_IF_ERROR(inf->ReadAt(0, text.data(), text.size(), &got));
  text.resize(got);
  bool in_section = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      in_section = Lower(line) == "[dbase iii+ indexes]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    if (Lower(Trim(line.substr(0, 3))) != "ndx") continue;
    const std::string value = Trim(line.substr(eq + 1));
    if (!value.empty()) names.push_back(BaseName(value));
  }
  return names;
}

// One index ready to be keyed: its parsed key and FOR expressions.
struct PreparedIndex {
  std::string label;  // "T0.MDX tag UNAME", "NAME.NDX"
  KeyFormat format;
  std::optional<KeyExpression> key;
  std::optional<KeyExpression> filter;
};

Result<PreparedIndex> Prepare(const std::string& label, const std::string& expression,
                              const std::string& filter, const KeyFormat& format,
                              const TableDescription& description) {
  PreparedIndex prepared;
  prepared.label = label;
  prepared.format = format;
  auto key = KeyExpression::Parse(expression, description.fields);
  if (!key.IsOk()) {
    return Status::Error(kUnsupportedExpression, label + ": " + key.status().Detail());
  }
  TS_RETURN_IF_ERROR(CheckKeyFormat(format, key->Type(), label + " (" + expression + ")"));
  prepared.key = std::move(key).Value();
  if (!filter.empty()) {
    auto parsed = KeyExpression::Parse(filter, description.fields);
    if (!parsed.IsOk()) {
      return Status::Error(kUnsupportedExpression,
                           label + ": FOR clause: " + parsed.status().Detail());
    }
    if (parsed->Type() != KeyValueType::kLogical) {
      return Status::Error(kUnsupportedExpression,
                           label + ": FOR clause \"" + filter + "\" is not logical");
    }
    prepared.filter = std::move(parsed).Value();
  }
  return prepared;
}

// Everything a rebuild or check needs, read and parsed before any file is
// staged.
struct IndexPlan {
  std::optional<MdxFile> mdx;
  std::vector<NdxFile> ndx;
  std::vector<PreparedIndex> mdx_tags;
  std::vector<PreparedIndex> ndx_indexes;
};

Result<MdxFile> OpenMdx(Env& env, const std::string& dbf_path) {
  const std::string dir = DirName(dbf_path);
  const std::string name = Stem(dbf_path) + ".MDX";
  TS_ASSIGN_OR_RETURN(const std::string path, FindEntryIgnoringCase(env, dir, name));
  if (path.empty()) {
    return Status::Error(kFileNotFound, JoinPath(dir, name) +
                                            ": the table's header names a production index");
  }
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  return ReadMdx(*file, path);
}

Result<NdxFile> OpenNdx(Env& env, const std::string& dbf_path, const std::string& name) {
  const std::string dir = DirName(dbf_path);
  TS_ASSIGN_OR_RETURN(const std::string path, FindEntryIgnoringCase(env, dir, name));
  if (path.empty()) {
    return Status::Error(kFileNotFound, JoinPath(dir, name) + ": listed in the table's .INF");
  }
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  return ReadNdx(*file, path);
}

std::string MdxLabel(const MdxFile& mdx, const MdxTag& tag) {
  return BaseName(mdx.path) + " tag " + tag.name;
}

Status PrepareMdx(const TableDescription& description, IndexPlan& plan) {
  for (const MdxTag& tag : plan.mdx->tags) {
    TS_ASSIGN_OR_RETURN(PreparedIndex prepared,
                        Prepare(MdxLabel(*plan.mdx, tag), tag.expression, tag.filter,
                                tag.format, description));
    plan.mdx_tags.push_back(std::move(prepared));
  }
  return Status::Ok();
}

Result<IndexPlan> PlanIndexes(Env& env, const TableDescription& description,
                              const std::string& dbf_path) {
  IndexPlan plan;
  if (description.has_production_index) {
    TS_ASSIGN_OR_RETURN(MdxFile mdx, OpenMdx(env, dbf_path));
    plan.mdx = std::move(mdx);
    TS_RETURN_IF_ERROR(PrepareMdx(description, plan));
  }
  TS_ASSIGN_OR_RETURN(const std::vector<std::string> names, InfIndexNames(env, dbf_path));
  for (const std::string& name : names) {
    TS_ASSIGN_OR_RETURN(NdxFile ndx, OpenNdx(env, dbf_path, name));
    TS_ASSIGN_OR_RETURN(PreparedIndex prepared,
                        Prepare(BaseName(ndx.path), ndx.expression, "", ndx.format, description));
    plan.ndx.push_back(std::move(ndx));
    plan.ndx_indexes.push_back(std::move(prepared));
  }
  return plan;
}

// Streams the table's records and hands the key of each that passes the
// FOR clause, with its record number, to `add`, in record order.
template <typename Add>
Status ForEachKey(File& data, const TableDescription& description, const PreparedIndex& index,
                  Add add) {
  const std::size_t record_length = description.record_length;
  if (record_length == 0) return Status::Error(kCorruptHeader, data.Path() + ": record length 0");
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  const std::uint64_t present =
      size > description.header_length ? (size - description.header_length) / record_length : 0;
  const std::uint64_t count = std::min<std::uint64_t>(description.record_count, present);
  // A small table needs no more buffer than its records.
  const std::size_t per_chunk = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(kReadChunkBytes / record_length, count)));
  std::vector<std::uint8_t> chunk(per_chunk * record_length);
  std::vector<std::uint8_t> sort_form(index.format.SortWidth());
  for (std::uint64_t first = 0; first < count; first += per_chunk) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_chunk, count - first));
    TS_RETURN_IF_ERROR(ReadExactly(data, description.header_length + first * record_length,
                                   chunk.data(), n * record_length, "records"));
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const std::uint8_t> record(chunk.data() + i * record_length, record_length);
      if (index.filter) {
        TS_ASSIGN_OR_RETURN(const KeyValue keep, index.filter->Evaluate(record));
        if (!keep.logical) continue;
      }
      TS_ASSIGN_OR_RETURN(const KeyValue value, index.key->Evaluate(record));
      SortFormFromValue(index.format, value, sort_form.data());
      TS_RETURN_IF_ERROR(add(sort_form.data(), static_cast<std::uint32_t>(first + i + 1)));
    }
  }
  return Status::Ok();
}

// Every key of the index in memory, sorted: what a check compares a tree
// with.
Result<KeyList> CollectKeys(File& data, const TableDescription& description,
                            const PreparedIndex& index) {
  KeyList keys(index.format);
  TS_RETURN_IF_ERROR(
      ForEachKey(data, description, index, [&](const std::uint8_t* key, std::uint32_t record) {
        keys.Add(key, record);
        return Status::Ok();
      }));
  keys.Sort();
  return keys;
}

// The keys of the index sorted for a rebuild, in bounded memory.
Status SortKeys(File& data, const TableDescription& description, const PreparedIndex& index,
                KeySorter& keys) {
  TS_RETURN_IF_ERROR(ForEachKey(data, description, index,
                                [&](const std::uint8_t* key, std::uint32_t record) {
                                  return keys.Add(key, record);
                                }));
  return keys.Finish();
}

std::tm Today() {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  return today;
}

// Collects what one walk finds wrong with an index, capped.
class Findings {
 public:
  Findings(std::string label, std::vector<std::string>* out) : label_(std::move(label)), out_(out) {}
  ~Findings() {
    if (dropped_ > 0) {
      out_->push_back(label_ + ": ... and " + std::to_string(dropped_) + " more faults");
    }
  }
  void Add(const std::string& what) {
    if (shown_ < kMaxFindingsPerIndex) {
      out_->push_back(label_ + ": " + what);
      ++shown_;
    } else {
      ++dropped_;
    }
  }
  bool Any() const { return shown_ + dropped_ > 0; }

 private:
  std::string label_;
  std::vector<std::string>* out_;
  std::size_t shown_ = 0;
  std::size_t dropped_ = 0;
};

// Gathers a tree's leaf entries in their sort form.
class CollectingVisitor : public TreeVisitor {
 public:
  CollectingVisitor(const KeyFormat& format, Findings& findings)
      : format_(format), findings_(findings), stored_width_(format.SortWidth()),
        a_(format.SortWidth()), b_(format.SortWidth()) {}

  Status Entry(const std::uint8_t* key, std::uint32_t record) override {
    const std::size_t at = keys_.size();
    keys_.resize(at + stored_width_);
    if (!SortFormFromStored(format_, key, keys_.data() + at)) {
      findings_.Add("entry " + std::to_string(records_.size() + 1) + " (record " +
                    std::to_string(record) + ") holds an undecodable key");
    }
    records_.push_back(record);
    return Status::Ok();
  }

  void Separator(const std::uint8_t* separator, const std::uint8_t* subtree_last,
                 std::uint64_t offset) override {
    if (!SortFormFromStored(format_, separator, a_.data()) ||
        !SortFormFromStored(format_, subtree_last, b_.data())) {
      return;
    }
    if (CompareSortForms(format_, a_.data(), b_.data()) < 0) {
      findings_.Add("interior key " + DescribeSortForm(format_, a_.data()) + " at offset " +
                    std::to_string(offset) + " sorts before the last key of its subtree, " +
                    DescribeSortForm(format_, b_.data()));
    }
  }

  void Fault(const std::string& what) override { findings_.Add(what); }

  std::size_t Size() const { return records_.size(); }
  const std::uint8_t* Key(std::size_t i) const { return keys_.data() + i * stored_width_; }
  std::uint32_t Record(std::size_t i) const { return records_[i]; }

 private:
  const KeyFormat& format_;
  Findings& findings_;
  std::size_t stored_width_;
  std::vector<std::uint8_t> keys_;
  std::vector<std::uint32_t> records_;
  std::vector<std::uint8_t> a_;
  std::vector<std::uint8_t> b_;
};

// Compares one index tree with the keys computed from the data.
Status CheckOne(Env& env, File& data, const TableDescription& description,
                const std::string& path, const PreparedIndex& index, const TreeLayout& layout,
                std::uint32_t root_page, std::vector<std::string>* findings) {
  Findings found(index.label, findings);
  TS_ASSIGN_OR_RETURN(const KeyList expected, CollectKeys(data, description, index));
  auto file = env.Open(path, OpenMode::kRead);
  if (!file.IsOk()) {
    found.Add(file.status().Message());
    return Status::Ok();
  }
  CollectingVisitor walked(index.format, found);
  const Status walk = WalkTree(*file.Value(), path, layout, root_page, walked, nullptr);
  if (!walk.IsOk()) {
    found.Add(walk.Message());
    return Status::Ok();
  }
  const KeyFormat& format = index.format;
  // Entries are judged against the records the file holds: a damaged header
  // count must not size the tables below.
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  const std::uint64_t body = size > description.header_length ? size - description.header_length : 0;
  const auto count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(description.record_count, body / description.record_length));
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> expected_at(std::size_t{count} + 1, kNone);
  for (std::size_t i = 0; i < expected.Size(); ++i) {
    if (expected.Record(i) <= count) expected_at[expected.Record(i)] = static_cast<std::uint32_t>(i);
  }
  std::vector<bool> seen(std::size_t{count} + 1, false);
  for (std::size_t i = 0; i < walked.Size(); ++i) {
    const std::uint32_t record = walked.Record(i);
    const std::string where = "entry " + std::to_string(i + 1) + " (record " +
                              std::to_string(record) + ", key " +
                              DescribeSortForm(format, walked.Key(i)) + ")";
    if (i > 0) {
      const int c = CompareSortForms(format, walked.Key(i - 1), walked.Key(i));
      if (c > 0) found.Add(where + " is out of order");
      if (c == 0 && format.unique) found.Add(where + " repeats the key of a unique index");
    }
    if (record == 0 || record > count) {
      found.Add(where + " points past the table's " + std::to_string(count) + " records");
      continue;
    }
    if (seen[record]) {
      found.Add(where + ": the record is indexed twice");
      continue;
    }
    seen[record] = true;
    const std::uint32_t at = expected_at[record];
    if (at == kNone) {
      found.Add(where + " should not be in the index (" +
                (index.filter ? std::string("its FOR clause excludes it")
                              : std::string("an earlier record has the same key")) +
                ")");
    } else if (std::memcmp(walked.Key(i), expected.Key(at), format.SortWidth()) != 0) {
      found.Add(where + ": the data gives the key " + DescribeSortForm(format, expected.Key(at)));
    }
  }
  std::size_t missing = 0;
  std::uint32_t first_missing = 0;
  for (std::size_t i = 0; i < expected.Size(); ++i) {
    const std::uint32_t record = expected.Record(i);
    if (record <= count && !seen[record]) {
      if (missing++ == 0) first_missing = record;
    }
  }
  if (missing > 0) {
    found.Add(std::to_string(missing) + " records have no entry (the first: record " +
              std::to_string(first_missing) + ")");
  }
  return Status::Ok();
}

}  // namespace

Status StageRebuiltIndexes(Env& env, File& data, const TableDescription& description,
                           const std::string& dbf_path, FamilyCommit& commit) {
  TS_ASSIGN_OR_RETURN(const IndexPlan plan, PlanIndexes(env, description, dbf_path));
  if (plan.mdx) {
    TS_ASSIGN_OR_RETURN(File* out, commit.Stage(plan.mdx->path));
    MdxWriter writer(*out, *plan.mdx);
    // One tag at a time, its keys sorted in bounded memory.
    for (const PreparedIndex& tag : plan.mdx_tags) {
      KeySorter keys(tag.format, env, DirName(dbf_path), description.record_count);
      TS_RETURN_IF_ERROR(SortKeys(data, description, tag, keys));
      TS_RETURN_IF_ERROR(writer.AddTag(keys));
    }
    TS_RETURN_IF_ERROR(writer.Finish(Today()));
  }
  for (std::size_t i = 0; i < plan.ndx.size(); ++i) {
    TS_ASSIGN_OR_RETURN(File* out, commit.Stage(plan.ndx[i].path));
    KeySorter keys(plan.ndx_indexes[i].format, env, DirName(dbf_path), description.record_count);
    TS_RETURN_IF_ERROR(SortKeys(data, description, plan.ndx_indexes[i], keys));
    TS_RETURN_IF_ERROR(WriteNdx(*out, plan.ndx[i], keys));
  }
  return Status::Ok();
}

Status CheckIndexes(Env& env, File& data, const TableDescription& description,
                    const std::string& dbf_path, std::vector<std::string>* findings) {
  if (description.has_production_index) {
    auto mdx = OpenMdx(env, dbf_path);
    if (!mdx.IsOk()) {
      findings->push_back(mdx.status().Message());
    } else {
      for (const MdxTag& tag : mdx->tags) {
        auto prepared = Prepare(MdxLabel(mdx.Value(), tag), tag.expression, tag.filter, tag.format,
                                description);
        if (!prepared.IsOk()) {
          findings->push_back(prepared.status().Message());
          continue;
        }
        TS_RETURN_IF_ERROR(CheckOne(env, data, description, mdx->path, prepared.Value(),
                                    tag.layout, tag.root_page, findings));
      }
    }
  }
  auto names = InfIndexNames(env, dbf_path);
  if (!names.IsOk()) {
    findings->push_back(names.status().Message());
    return Status::Ok();
  }
  for (const std::string& name : names.Value()) {
    auto ndx = OpenNdx(env, dbf_path, name);
    if (!ndx.IsOk()) {
      findings->push_back(ndx.status().Message());
      continue;
    }
    auto prepared = Prepare(BaseName(ndx->path), ndx->expression, "", ndx->format, description);
    if (!prepared.IsOk()) {
      findings->push_back(prepared.status().Message());
      continue;
    }
    TS_RETURN_IF_ERROR(CheckOne(env, data, description, ndx->path, prepared.Value(), ndx->layout,
                                ndx->root_page, findings));
  }
  return Status::Ok();
}

Result<std::vector<IndexFileTags>> ListIndexTags(Env& env, const TableDescription& description,
                                                 const std::string& dbf_path) {
  std::vector<IndexFileTags> list;
  const std::string dir = DirName(dbf_path);
  if (description.has_production_index) {
    TS_ASSIGN_OR_RETURN(const std::string path, FindEntryIgnoringCase(env, dir, Stem(dbf_path) + ".MDX"));
    IndexFileTags entry;
    entry.path = path.empty() ? JoinPath(dir, Stem(dbf_path) + ".MDX") : path;
    if (!path.empty()) {
      TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
      TS_ASSIGN_OR_RETURN(const MdxFile mdx, ReadMdx(*file, path));
      for (const MdxTag& tag : mdx.tags) entry.tags.push_back(tag.Describe());
    }
    list.push_back(std::move(entry));
  }
  TS_ASSIGN_OR_RETURN(const std::vector<std::string> names, InfIndexNames(env, dbf_path));
  for (const std::string& name : names) {
    TS_ASSIGN_OR_RETURN(const std::string path, FindEntryIgnoringCase(env, dir, name));
    IndexFileTags entry;
    entry.path = path.empty() ? JoinPath(dir, name) : path;
    if (!path.empty()) {
      TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
      TS_ASSIGN_OR_RETURN(const NdxFile ndx, ReadNdx(*file, path));
      entry.tags.push_back(ndx.Describe());
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace engine::dbase
