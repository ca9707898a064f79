/*
 * Creates new indexes for an existing dBASE table: an .MDX with one or more tags, or a single
 * .NDX. Both entry points check their arguments, lock the table, refuse a name already taken and
 * plan the key format from the expression. They then lay out an empty index in memory, read it
 * back with the ordinary reader, and from the result sort the keys and write the trees. The index
 * is staged in one FamilyCommit with the file that makes it known, which is the table with its
 * header flag or the .INF, and Commit has to be the last step.
 */
#include "engine/dbase/index_create.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/byte_order.h"
#include "engine/dbase/dbase_family.h"
#include "engine/dbase/dbf_header.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_tree.h"
#include "engine/xbase/key_expression.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/mdx_format.h"
#include "engine/dbase/ndx.h"
#include "engine/storage/family_commit.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/base/names.h"
#include "engine/storage/ini.h"

namespace engine::dbase {
namespace {

// The table locked for a new index, which only a dBASE table takes here.
Result<LockedTable> LockDbaseTable(Env& env, const std::string& dbf_path) {
  TS_ASSIGN_OR_RETURN(LockedTable table, LockTable(env, dbf_path));
  if (table.driver != &TheDriver()) {
    return Status::Error(kUnknownTableType, dbf_path + ": a " + table.driver->Name() +
                                                " table, not a dBASE table");
  }
  return table;
}

// MdxSkeleton copies the name without a bound of its own and relies on this limit. The message in
// CheckTagName spells the number out, so the two have to change together.
constexpr std::size_t kMaxTagNameLength = 10;
constexpr std::uint32_t kMaxBlockBytes = 32 * 1024;

// The skeleton of a new index is read back through the same reader as any
// index on disk, so that it meets the same checks; it lives in memory until
// the keys are built.
class MemoryFile : public File {
 public:
  MemoryFile(std::string path, std::vector<std::uint8_t> bytes)
      : File(std::move(path)), bytes_(std::move(bytes)) {}
  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* bytes_read) override {
    // The offset is clamped in 64 bits before the narrowing cast. Reading past the end is no error
    // but comes up short: of 1024 bytes, 512 asked for at 800 give 224, and at 2000 they give
    // none.
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()));
    *bytes_read = std::min(n, bytes_.size() - at);
    std::memcpy(buf, bytes_.data() + at, *bytes_read);
    return Status::Ok();
  }
  Status WriteAt(std::uint64_t, const void*, std::size_t) override {
    return Status::Error(kNotSupported, Path() + ": read only");
  }
  Status Sync() override { return Status::Ok(); }
  Result<std::uint64_t> Size() override { return std::uint64_t{bytes_.size()}; }
  Status Truncate(std::uint64_t) override {
    return Status::Error(kNotSupported, Path() + ": read only");
  }
  Status TryLock(LockMode) override { return Status::Ok(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Stem(const std::string& path) { return StripExtension(BaseName(path)); }

Status RefuseExisting(Env& env, const std::string& dir, const std::string& name) {
  // The search ignores case, so "cust.mdx" blocks "CUST.MDX" even on a file system that would keep
  // both. An empty result means that no such file was found.
  TS_ASSIGN_OR_RETURN(const std::string existing, FindEntryIgnoringCase(env, dir, name));
  if (!existing.empty()) {
    return Status::Error(kTableExists, existing + ": the index exists");
  }
  return Status::Ok();
}

// Adding 3 before the division rounds up, while a multiple of 4 stays as it is: 14 gives 16, and
// 12 gives 12.
std::uint16_t RoundUp4(std::size_t n) { return static_cast<std::uint16_t>((n + 3) / 4 * 4); }

// A layout checked against the table: the key format its expression gives.
struct PlannedIndex {
  IndexTagSpec layout;
  KeyFormat format;
};

// The expression is parsed against the table's fields, and its type and width settle the key
// format. Planning reads no records and writes nothing, so a refused expression leaves no trace.
Result<PlannedIndex> PlanIndex(const IndexTagSpec& layout, IndexFileKind kind,
                               const std::string& label, const TableDescription& description,
                               const CharacterKeys& order) {
  PlannedIndex planned;
  planned.layout = layout;
  planned.format.file_kind = kind;
  planned.format.descending = layout.descending;
  planned.format.unique = layout.unique;
  const std::string quoted = label + " (" + layout.expression + ")";
  auto key = KeyExpression::Parse(layout.expression, description.fields, order.cases);
  if (!key.IsOk()) {
    return Status::Error(kUnsupportedExpression, label + ": " + key.status().Detail());
  }
  const bool mdx = kind == IndexFileKind::kMdx;
  switch (key->Type()) {
    case KeyValueType::kCharacter:
      planned.format.type = 'C';
      if (key->Width() == 0 || key->Width() > kMaxCharacterKeyLength) {
        return Status::Error(kUnsupportedExpression,
                             quoted + ": a key of " + std::to_string(key->Width()) +
                                 " bytes; at most " + std::to_string(kMaxCharacterKeyLength));
      }
      planned.format.length = static_cast<std::uint16_t>(key->Width());
      // Only character keys need the order of the table's language, so numeric and date indexes
      // can still be made where that order could not be decided.
      if (order.order == nullptr) {
        return Status::Error(order.refusal.Code(), label + ": " + order.refusal.Detail());
      }
      break;
    case KeyValueType::kNumeric:
      planned.format.type = 'N';
      planned.format.length = mdx ? kMdxNumericKeySize : kNdxNumericKeySize;
      break;
    case KeyValueType::kDate:
      // An .NDX knows only character and numeric keys, so a date is kept there as a number in the
      // numeric size; an .MDX has a date type of its own.
      planned.format.type = mdx ? 'D' : 'N';
      planned.format.length = mdx ? kMdxDateKeySize : kNdxNumericKeySize;
      break;
    case KeyValueType::kLogical:
      return Status::Error(kUnsupportedExpression, quoted + ": a logical expression keys no index");
  }
  if (!layout.filter.empty()) {
    auto filter = KeyExpression::Parse(layout.filter, description.fields, order.cases);
    if (!filter.IsOk()) {
      return Status::Error(kUnsupportedExpression,
                           label + ": FOR clause: " + filter.status().Detail());
    }
    if (filter->Type() != KeyValueType::kLogical) {
      return Status::Error(kUnsupportedExpression,
                           label + ": FOR clause \"" + layout.filter + "\" is not logical");
    }
  }
  return planned;
}

Status CheckTagName(const std::string& name) {
  // The empty test comes first so that front() is not called on an empty name. "CUST_NO" passes,
  // and "2ND" fails on its first character.
  const bool fits = !name.empty() && name.size() <= kMaxTagNameLength &&
                    std::isalpha(static_cast<unsigned char>(name.front())) &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                    });
  if (!fits) {
    return Status::Error(
        kInvalidParameter,
        "tag name \"" + name + "\": 1 to 10 letters, digits or '_', a letter first");
  }
  return Status::Ok();
}

void PutDate(std::uint8_t* at, const std::tm& day) {
  // tm_year counts from 1900 and tm_mon from 0, so the year 2024 is stored as 124 and March, month
  // 2, as 3. The mask keeps the low byte only: 2156 would come out as 0.
  at[0] = static_cast<std::uint8_t>(day.tm_year & 0xFF);
  at[1] = static_cast<std::uint8_t>(day.tm_mon + 1);
  at[2] = static_cast<std::uint8_t>(day.tm_mday);
}

std::tm Today() {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  return today;
}

// An .MDX whose tags are defined and whose trees are empty: the file header
// with its tag table, then per tag its header block and an empty root leaf.
std::vector<std::uint8_t> MdxSkeleton(const std::string& table_name,
                                      const std::vector<PlannedIndex>& tags,
                                      std::uint16_t block_bytes, const std::tm& today) {
  // Page numbers count units of kIndexPageSize whatever the block size, so a block of 1024 bytes
  // spans 2 pages. The block size has to be a non-zero multiple of the page size, as
  // CreateProductionIndex checks, since it is a divisor below.
  const std::uint32_t pages_per_block = block_bytes / kIndexPageSize;
  const auto pages_for = [&](std::size_t bytes) {
    // Rounds up to whole blocks first and then counts pages: 1536 bytes in blocks of 1024 are
    // (1536 + 1023) / 1024 = 2 blocks, or 4 pages.
    return static_cast<std::uint32_t>((bytes + block_bytes - 1) / block_bytes * pages_per_block);
  };
  const std::uint32_t header_pages = pages_for(kMdxHeaderSize);
  const std::uint32_t tag_header_pages = pages_for(kMdxTagHeaderSize);
  const std::uint32_t per_tag = tag_header_pages + pages_per_block;
  const std::uint32_t pages = header_pages + per_tag * static_cast<std::uint32_t>(tags.size());
  // The zeros are part of the layout: nothing below writes to the root leaves, whose zeros stand
  // for a node without keys, and short names are padded by them.
  std::vector<std::uint8_t> bytes(std::size_t{pages} * kIndexPageSize, 0);
  std::uint8_t* h = bytes.data();
  h[kMdxVersionOffset] = 2;
  PutDate(h + 1, today);
  std::memcpy(h + 4, table_name.data(), std::min<std::size_t>(table_name.size(), 16));
  PutLe16(h + kMdxBlockPagesOffset, static_cast<std::uint16_t>(pages_per_block));
  PutLe16(h + kMdxBlockBytesOffset, block_bytes);
  h[24] = 1;  // production index
  h[kMdxTagEntryCountOffset] = 48;
  h[kMdxTagEntryLengthOffset] = 32;
  PutLe16(h + kMdxTagsInUseOffset, static_cast<std::uint16_t>(tags.size()));
  PutLe32(h + kMdxPageCountOffset, pages);
  PutDate(h + kMdxUpdateDateOffset, today);
  for (std::size_t t = 0; t < tags.size(); ++t) {
    const IndexTagSpec& layout = tags[t].layout;
    const KeyFormat& format = tags[t].format;
    // With 4 header pages, 2 pages per tag header and 2 per block, per_tag is 4, so the second tag
    // gets its header at page 4 + 1 * 4 = 8 and its root at page 10.
    const std::uint32_t page = header_pages + static_cast<std::uint32_t>(t) * per_tag;
    const std::uint32_t root = page + tag_header_pages;
    std::uint8_t* entry = h + kMdxTagTableOffset + t * 32;
    PutLe32(entry + kMdxEntryHeaderPageOffset, page);
    const std::string name = Upper(layout.name);
    std::memcpy(entry + kMdxEntryNameOffset, name.data(), name.size());
    entry[15] = 0x10;
    // The name tree degenerates to a list: each entry's right thread is the next.
    entry[17] = t + 1 < tags.size() ? static_cast<std::uint8_t>(t + 2) : 0;
    // With the tags numbered from 1, `t` is the number of the one before, and 0 means none: three
    // tags hold 0, 1, 2 here and 2, 3, 0 in byte 17.
    entry[18] = static_cast<std::uint8_t>(t);
    entry[kMdxEntryKeyTypeOffset] = static_cast<std::uint8_t>(format.type);

    std::uint8_t* th = h + std::size_t{page} * kIndexPageSize;
    PutLe32(th + kMdxTagRootOffset, root);
    PutLe32(th + kMdxTagPagesOffset, pages_per_block);
    th[kMdxTagKeyFormatOffset] =
        static_cast<std::uint8_t>(0x10 | (format.descending ? kMdxKeyFormatDescending : 0) |
                                  (format.unique ? kMdxKeyFormatUnique : 0));
    th[kMdxTagKeyTypeOffset] = static_cast<std::uint8_t>(format.type);
    // An item is a 4-byte number and the key, padded to a multiple of 4: a 10-byte key makes 14
    // bytes, rounded to 16.
    const std::uint16_t item = RoundUp4(4 + format.length);
    PutLe16(th + kMdxTagKeyLengthOffset, format.length);
    // The 4 bytes taken off besides the node header leave room for the child page number that
    // follows the last key of an interior node.
    PutLe16(th + kMdxTagMaxKeysOffset,
            static_cast<std::uint16_t>((block_bytes - kMdxNodeHeaderSize - 4) / item));
    PutLe16(th + kMdxTagItemLengthOffset, item);
    th[kMdxTagUniqueOffset] = format.unique ? 1 : 0;
    std::memcpy(th + kMdxTagExpressionOffset, layout.expression.data(), layout.expression.size());
    if (!layout.filter.empty()) {
      th[kMdxTagHasFilterOffset] = 1;
      std::memcpy(th + kMdxTagFilterOffset, layout.filter.data(), layout.filter.size());
    }
    PutLe32(th + kMdxTagFirstLeafOffset, root);
    PutLe32(th + kMdxTagLastLeafOffset, root);
  }
  return bytes;
}

// An .NDX header page and an empty root leaf.
std::vector<std::uint8_t> NdxSkeleton(const IndexTagSpec& layout, const KeyFormat& format) {
  // Page 0 is the header and page 1 the empty root leaf, hence the root 1 and the page count 2
  // below.
  std::vector<std::uint8_t> bytes(2 * kIndexPageSize, 0);
  std::uint8_t* h = bytes.data();
  PutLe32(h + kNdxRootOffset, 1);
  PutLe32(h + kNdxPageCountOffset, 2);
  // Two 4-byte numbers, child page and record, precede the key in an item: an 8-byte numeric key
  // makes 16 bytes, and a 10-byte character key 18, rounded to 20.
  const std::uint16_t item = RoundUp4(8 + format.length);
  PutLe16(h + kNdxKeyLengthOffset, format.length);
  PutLe16(h + kNdxMaxKeysOffset,
          static_cast<std::uint16_t>((kIndexPageSize - kNdxNodeHeaderSize - 4) / item));
  PutLe16(h + kNdxKeyTypeOffset, format.type == 'C' ? 0 : 1);
  PutLe16(h + kNdxItemLengthOffset, item);
  h[kNdxUniqueOffset] = format.unique ? 1 : 0;
  std::memcpy(h + kNdxExpressionOffset, layout.expression.data(), layout.expression.size());
  return bytes;
}

// The text of the table's .INF with `ndx_name` added to [dbase III+ indexes]
// (the section is added when missing), or as it is when the section lists
// the name already. Lines end as the file's do.
std::string InfWithIndex(const std::string& text, const std::string& ndx_name) {
  // Names are matched without case, so creating an index whose file was removed but is still
  // listed does not list it twice.
  for (const std::string& listed : ListedIndexes(text)) {
    if (EqualsIgnoreCase(listed, ndx_name)) return text;
  }
  const std::string eol = text.empty() || text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  // Points behind the last non-blank line of the section, so that the new entry joins the others
  // and blank lines before the next section stay behind it. With NDX1, NDX3 and then a blank line,
  // the entry becomes NDX4 and goes right after NDX3.
  std::optional<std::size_t> insert_at;
  unsigned long last_number = 0;
  bool in_section = false;
  for (const IniLine& line : SplitIniLines(text)) {
    lines.push_back(line.text);
    if (line.kind == IniLine::Kind::kSection) {
      in_section = OpensSection(line, kInfIndexSection);
      if (in_section && !insert_at) insert_at = lines.size();
      continue;
    }
    if (!in_section || line.kind == IniLine::Kind::kBlank) continue;
    // At least one character has to follow "NDX". If it is no digit, strtoul gives 0 and the
    // maximum stays as it is. Gaps in the numbering are not filled.
    if (line.kind == IniLine::Kind::kEntry && line.key.size() >= 4 &&
        EqualsIgnoreCase(line.key.substr(0, 3), "NDX")) {
      last_number = std::max(last_number, std::strtoul(line.key.c_str() + 3, nullptr, 10));
    }
    insert_at = lines.size();
  }
  const std::string entry = "NDX" + std::to_string(last_number + 1) + "=" + ndx_name;
  if (insert_at) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insert_at), entry);
  } else {
    lines.push_back(std::string("[") + kInfIndexSection + "]");
    lines.push_back(entry);
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string out(text.compare(0, kBom.size(), kBom) == 0 ? kBom : std::string_view());
  for (const std::string& line : lines) out += line + eol;
  return out;
}

Status WriteAll(File& out, const std::string& text) {
  // The write starts at 0 and the file is then cut to the text's length, so that nothing of a
  // longer former content stays behind.
  TS_RETURN_IF_ERROR(out.WriteAt(0, text.data(), text.size()));
  return out.Truncate(text.size());
}

}  // namespace

// The arguments are checked before the lock is taken, and all tags are planned before anything is
// staged, so that a bad argument or expression costs no written file.
Status CreateProductionIndex(Env& env, const std::string& dbf_path,
                             const std::vector<IndexTagSpec>& tags, std::uint16_t block_size) {
  if (tags.empty() || tags.size() > kMdxMaxTags) {
    return Status::Error(kInvalidParameter, dbf_path + ": " + std::to_string(tags.size()) +
                                                " tags; a production index holds 1 to " +
                                                std::to_string(kMdxMaxTags));
  }
  if (block_size < kIndexPageSize || block_size > kMaxBlockBytes ||
      block_size % kIndexPageSize != 0) {
    return Status::Error(kInvalidParameter, dbf_path + ": index block size " +
                                                std::to_string(block_size) +
                                                "; a multiple of 512 from 512 to 32768");
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    TS_RETURN_IF_ERROR(CheckTagName(tags[i].name));
    for (std::size_t j = 0; j < i; ++j) {
      if (Upper(tags[j].name) == Upper(tags[i].name)) {
        return Status::Error(kInvalidParameter, "tag name " + Upper(tags[i].name) + " given twice");
      }
    }
  }
  TS_ASSIGN_OR_RETURN(LockedTable table, LockDbaseTable(env, dbf_path));
  const TableDescription& description = table.description;
  const std::string dir = DirName(dbf_path);
  const std::string mdx_name = Stem(dbf_path) + ".MDX";
  TS_RETURN_IF_ERROR(RefuseExisting(env, dir, mdx_name));
  TS_ASSIGN_OR_RETURN(const Family family, LoadFamily(env, dbf_path));
  TS_ASSIGN_OR_RETURN(const CharacterKeys order,
                      DecideCharacterKeys(env, *table.file, description, family, table.options));

  std::vector<PlannedIndex> planned;
  for (const IndexTagSpec& layout : tags) {
    TS_ASSIGN_OR_RETURN(
        PlannedIndex index,
        PlanIndex(layout, IndexFileKind::kMdx, mdx_name + " tag " + Upper(layout.name), description,
                  order));
    planned.push_back(std::move(index));
  }
  const std::tm today = Today();
  const std::string mdx_path = JoinPath(dir, mdx_name);
  MemoryFile skeleton(mdx_path, MdxSkeleton(Stem(dbf_path), planned, block_size, today));
  // What is read back, not `planned`, drives the writing below: the tags' formats, expressions and
  // filters all come from `mdx`.
  TS_ASSIGN_OR_RETURN(const MdxFile mdx, ReadMdx(skeleton, mdx_path));

  FamilyCommit commit(env, table.path);
  // The records stay; only the header's flag changes.
  TS_ASSIGN_OR_RETURN(const std::uint64_t table_size, table.file->Size());
  // The flag is set in a staged copy and not in the table itself, so that it and the .MDX it
  // announces go in by the same Commit.
  TS_ASSIGN_OR_RETURN(File * new_table, commit.Stage(table.path));
  TS_RETURN_IF_ERROR(env.CopyFileData(*table.file, *new_table, table_size));
  const std::uint8_t flag = 1;
  TS_RETURN_IF_ERROR(new_table->WriteAt(kProductionIndexOffset, &flag, 1));

  TS_ASSIGN_OR_RETURN(File * out, commit.Stage(mdx_path));
  MdxWriter writer(*out, mdx);
  for (const MdxTag& tag : mdx.tags) {
    // Each tag gets a sorter of its own, gone before the next is made, so the keys of only one tag
    // are held at a time.
    KeySorter keys(OrderedFormat(tag.format, order), env, dir, description.record_count,
                   table.options);
    TS_RETURN_IF_ERROR(SortIndexKeys(*table.file, description, order, tag.format, tag.expression,
                                     tag.filter, keys));
    TS_RETURN_IF_ERROR(writer.AddTag(keys));
  }
  // Finish comes after the last tag and before Commit, which would otherwise put an unfinished
  // .MDX in place.
  TS_RETURN_IF_ERROR(writer.Finish(today));
  return commit.Commit();
}

Status CreateNdxIndex(Env& env, const std::string& dbf_path, const std::string& ndx_name,
                      const IndexTagSpec& layout) {
  // The length test comes first, as the substr below would start from a wrapped size for names
  // under 4 characters; it also refuses a bare ".ndx". A slash is refused because the file goes
  // into the table's own directory.
  if (ndx_name.size() <= 4 || ndx_name.find('/') != std::string::npos ||
      Lower(ndx_name.substr(ndx_name.size() - 4)) != ".ndx") {
    return Status::Error(kInvalidParameter, "\"" + ndx_name + "\" is no .NDX file name");
  }
  if (!layout.filter.empty() || layout.descending) {
    return Status::Error(kInvalidParameter,
                         ndx_name + ": an .NDX keeps no FOR clause and no descending order");
  }
  TS_ASSIGN_OR_RETURN(LockedTable table, LockDbaseTable(env, dbf_path));
  const TableDescription& description = table.description;
  const std::string dir = DirName(dbf_path);
  TS_RETURN_IF_ERROR(RefuseExisting(env, dir, ndx_name));
  TS_ASSIGN_OR_RETURN(const Family family, LoadFamily(env, dbf_path));
  TS_ASSIGN_OR_RETURN(const CharacterKeys order,
                      DecideCharacterKeys(env, *table.file, description, family, table.options));
  TS_ASSIGN_OR_RETURN(const PlannedIndex planned,
                      PlanIndex(layout, IndexFileKind::kNdx, ndx_name, description, order));
  const std::string ndx_path = JoinPath(dir, ndx_name);
  MemoryFile skeleton(ndx_path, NdxSkeleton(layout, planned.format));
  TS_ASSIGN_OR_RETURN(const NdxFile ndx, ReadNdx(skeleton, ndx_path));

  // The .INF as it is, or a new one named like the table.
  const bool lower_case = BaseName(dbf_path).back() == 'f';
  // A new .INF follows the case of the last letter of the table's file name: cust.dbf gives
  // cust.inf, and CUST.DBF gives CUST.INF.
  const std::string inf_path =
      family.inf ? *family.inf : JoinPath(dir, Stem(dbf_path) + (lower_case ? ".inf" : ".INF"));
  std::string inf_text;
  // Without an .INF the text stays empty, and InfWithIndex then writes a section heading and the
  // entry NDX1.
  if (family.inf) {
    TS_ASSIGN_OR_RETURN(inf_text, ReadIniFile(env, inf_path, kMaxInfBytes));
  }

  FamilyCommit commit(env, table.path);
  TS_ASSIGN_OR_RETURN(File * out, commit.Stage(ndx_path));
  KeySorter keys(OrderedFormat(ndx.format, order), env, dir, description.record_count,
                 table.options);
  TS_RETURN_IF_ERROR(
      SortIndexKeys(*table.file, description, order, ndx.format, ndx.expression, "", keys));
  TS_RETURN_IF_ERROR(WriteNdx(*out, ndx, keys));
  // The .INF is what ties the index to the table, since no flag is set in the table's header for
  // an .NDX; it is therefore staged in the same commit as the index.
  TS_ASSIGN_OR_RETURN(File * inf_out, commit.Stage(inf_path));
  TS_RETURN_IF_ERROR(WriteAll(*inf_out, InfWithIndex(inf_text, ndx_name)));
  return commit.Commit();
}

}  // namespace engine::dbase
