// Finds the index files beside a table and decides whose each is (the rule
// is in nearby_indexes.h).
#include "engine/dbase/nearby_indexes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbf_header.h"
#include "engine/xbase/compact_check.h"
#include "engine/xbase/compact_index.h"
#include "engine/xbase/foreign_index.h"
#include "engine/xbase/fox_keys.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/xbase/key_expression.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/ndx.h"
#include "engine/dbase/ntx.h"

namespace engine::dbase {

using xbase::ForeignIndex;
using xbase::ReadCdxHeader;
using xbase::ReadIdxHeader;
namespace {

using Dialect = NearbyIndex::Dialect;
using Owner = NearbyIndex::Owner;

std::optional<Dialect> DialectOf(const std::string& name) {
  const std::string extension = Extension(name);
  const std::pair<const char*, Dialect> known[] = {{"NDX", Dialect::kNdx},
                                                   {"MDX", Dialect::kMdx},
                                                   {"NTX", Dialect::kNtx},
                                                   {"IDX", Dialect::kIdx},
                                                   {"CDX", Dialect::kCdx}};
  for (const auto& [ext, dialect] : known) {
    if (EqualsIgnoreCase(extension, ext)) return dialect;
  }
  return std::nullopt;
}

// One key of an index file: its expressions and, for the dBASE indexes,
// how it stores its keys.
struct IndexKey {
  std::string label;  // "NAME.NDX", "ORDERS.MDX tag CUST"
  std::string expression;
  std::string filter;
  std::optional<KeyFormat> format;  // .NDX and .MDX
};

// What the header of an index file says of its keys.
Result<std::vector<IndexKey>> ReadKeys(Env& env, const std::string& path, Dialect dialect) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  std::vector<IndexKey> keys;
  const std::string name = BaseName(path);
  switch (dialect) {
    case Dialect::kNdx: {
      TS_ASSIGN_OR_RETURN(const NdxFile ndx, ReadNdx(*file, path));
      keys.push_back({name, ndx.expression, "", ndx.format});
      return keys;
    }
    case Dialect::kMdx: {
      TS_ASSIGN_OR_RETURN(const MdxFile mdx, ReadMdx(*file, path));
      for (const MdxTag& tag : mdx.tags) {
        keys.push_back({name + " tag " + tag.name, tag.expression, tag.filter, tag.format});
      }
      return keys;
    }
    case Dialect::kNtx: {
      TS_ASSIGN_OR_RETURN(const NtxFile ntx, ReadNtx(*file, path));
      keys.push_back({name, ntx.expression, ntx.filter, ntx.format});
      return keys;
    }
    case Dialect::kIdx:
    case Dialect::kCdx:
      break;
  }
  TS_ASSIGN_OR_RETURN(const ForeignIndex foreign,
                      dialect == Dialect::kIdx ? ReadIdxHeader(*file, path)
                                               : ReadCdxHeader(*file, path));
  for (const ForeignIndex::Key& key : foreign.keys) {
    keys.push_back({key.tag.empty() ? name : name + " tag " + key.tag, key.expression, key.filter,
                    std::nullopt});
  }
  return keys;
}

// A table of the folder, as far as ownership needs it.
struct FolderTable {
  std::string name;  // as on disk
  std::string path;
  std::vector<FieldInfo> fields;
  // Tables the engine opens; others (FoxPro) are known by their fields.
  std::optional<TableDescription> description;
};

// The fields of a .DBF: of any dialect whose header has 32-byte field
// descriptors when it is no table the engine opens. Nothing when the header
// holds no fields that can be read.
std::optional<FolderTable> ReadFolderTable(Env& env, const std::string& dir,
                                           const std::string& name) {
  FolderTable table;
  table.name = name;
  table.path = JoinPath(dir, name);
  auto file = env.Open(table.path, OpenMode::kRead);
  if (!file.IsOk()) return std::nullopt;
  auto header = ReadHeaderBytes(*file.Value());
  if (!header.IsOk()) return std::nullopt;
  const std::vector<std::uint8_t>& bytes = header->bytes;
  auto description = ParseDbfHeader(table.path, bytes.data(), bytes.size(), header->file_size);
  if (description.IsOk()) {
    table.fields = description->fields;
    table.description = std::move(description).Value();
    return table;
  }
  if (description.Code() != kUnsupportedVersion || bytes.size() < kHeaderPartSize) {
    return std::nullopt;
  }
  const std::size_t end = std::min<std::size_t>(GetLe16(bytes.data() + kHeaderLengthOffset), bytes.size());
  for (std::size_t at = kHeaderPartSize; at + kFieldDescriptorSize <= end; at += kFieldDescriptorSize) {
    if (bytes[at] == kFieldTerminator) break;
    FieldInfo field;
    std::size_t length = 0;
    while (length < kFieldNameSize && bytes[at + length] != 0) ++length;
    field.name.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
    field.type = static_cast<char>(bytes[at + kFieldTypeOffset]);
    field.length = bytes[at + kFieldLengthOffset];
    table.fields.push_back(std::move(field));
  }
  if (table.fields.empty()) return std::nullopt;
  return table;
}

// Every name the keys use as a value is a field of `table`.
bool NamesFit(const std::vector<IndexKey>& keys, const FolderTable& table) {
  for (const IndexKey& key : keys) {
    for (const std::string& text : {key.expression, key.filter}) {
      for (const std::string& name : ReferencedNames(text)) {
        const bool field = std::any_of(table.fields.begin(), table.fields.end(),
                                       [&](const FieldInfo& f) { return EqualsIgnoreCase(f.name, name); });
        if (!field) return false;
      }
    }
  }
  return true;
}

// Why the engine cannot key the dBASE index `keys` for `table` ("" when it
// can), and whether the table's fields key it exactly as it stores its keys.
struct Keying {
  std::string refusal;
  bool exact = false;
};

Keying KeyingFor(const std::vector<IndexKey>& keys, const FolderTable& table) {
  Keying keying;
  if (!table.description) {
    keying.refusal = table.name + " is no table this engine opens";
    return keying;
  }
  const std::vector<FieldInfo>& fields = table.description->fields;
  keying.exact = true;
  for (const IndexKey& key : keys) {
    auto parsed = KeyExpression::Parse(key.expression, fields);
    if (!parsed.IsOk()) {
      keying.refusal = key.label + ": " + parsed.status().Detail();
      keying.exact = false;
      return keying;
    }
    if (!key.filter.empty()) {
      auto filter = KeyExpression::Parse(key.filter, fields);
      if (!filter.IsOk() || filter->Type() != KeyValueType::kLogical) {
        keying.refusal = key.label + ": FOR clause \"" + key.filter + "\" cannot be evaluated";
        keying.exact = false;
        return keying;
      }
    }
    const Status format = CheckKeyFormat(*key.format, parsed->Type(), key.label);
    if (!format.IsOk()) {
      keying.refusal = format.Detail();
      keying.exact = false;
      return keying;
    }
    // A key as long as what its expression gives: a character key its
    // width, an .NTX's date key eight bytes.
    const bool ntx = key.format->file_kind == IndexFileKind::kNtx;
    const KeyValueType type = parsed->Type();
    if (key.format->type == 'C' && type == KeyValueType::kCharacter &&
        key.format->length != parsed->Width()) {
      keying.exact = false;
    }
    if (ntx && type == KeyValueType::kDate && key.format->length != 8) keying.exact = false;
  }
  return keying;
}

// Why the engine cannot make the keys of the FoxPro index at `path` for
// `table` as FoxPro makes them ("" when it can). A read that the file
// system fails is the error.
Result<std::string> CompactRefusal(Env& env, const std::string& path, Dialect dialect,
                                   const FolderTable& table) {
  if (!table.description) return table.name + " is no table this engine opens";
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  auto index = xbase::ReadCompactIndex(*file, path, dialect == Dialect::kCdx);
  if (!index.IsOk()) {
    if (IsFileSystemError(index.Code())) return index.status();
    return index.status().Detail();
  }
  for (const xbase::CompactTag& tag : index.Value().tags) {
    auto keys = xbase::BindTag(tag, *table.description, path);
    if (!keys.IsOk()) return keys.status().Detail();
  }
  return std::string();
}

// True when the FoxPro index at `path` holds exactly the keys that the
// records of `table` make, every tag.
Result<bool> CompactHoldsTheRecords(Env& env, const std::string& path, const FolderTable& table) {
  if (!table.description) return false;
  auto data = env.Open(table.path, OpenMode::kRead);
  if (!data.IsOk()) return false;
  std::vector<std::string> findings, notes;
  TS_RETURN_IF_ERROR(xbase::CheckCompactIndexFile(env, *data.Value(), *table.description, path,
                                                  &findings, &notes));
  return findings.empty() && notes.empty();
}

}  // namespace

Status FindNearbyIndexes(Env& env, const TableDescription& description, Family* family,
                         const EngineOptions& options) {
  family->nearby.clear();
  const std::string dir = DirName(family->dbf);
  const std::string own_name = BaseName(family->dbf);
  TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(dir));
  std::sort(names.begin(), names.end());

  // The table's own index files, and then the other tables' own.
  std::vector<std::string> claimed;
  for (const auto* own : {&family->mdx, &family->structural_cdx}) {
    if (*own) claimed.push_back(BaseName(**own));
  }
  for (const std::string& ndx : family->ndx) claimed.push_back(BaseName(ndx));
  const auto is_claimed = [&](const std::string& name) {
    return std::find(claimed.begin(), claimed.end(), name) != claimed.end();
  };
  std::vector<std::pair<std::string, Dialect>> candidates;
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.' || is_claimed(name)) continue;
    const std::optional<Dialect> dialect = DialectOf(name);
    if (!dialect || env.Kind(JoinPath(dir, name)) != FileKind::kRegular) continue;
    candidates.emplace_back(name, *dialect);
  }
  if (candidates.empty()) return Status::Ok();

  std::vector<FolderTable> tables;
  {
    FolderTable own;
    own.name = own_name;
    own.path = family->dbf;
    own.fields = description.fields;
    own.description = description;
    tables.push_back(std::move(own));
  }
  for (const std::string& name : names) {
    if (name == own_name || name.empty() || name[0] == '.' || !EqualsIgnoreCase(Extension(name), "DBF")) {
      continue;
    }
    std::optional<FolderTable> table = ReadFolderTable(env, dir, name);
    if (!table) continue;
    // Its own index files are no candidates.
    if (auto other = LoadFamily(env, table->path); other.IsOk()) {
      for (const auto* own : {&other->mdx, &other->structural_cdx}) {
        if (*own) claimed.push_back(BaseName(**own));
      }
      for (const std::string& ndx : other->ndx) claimed.push_back(BaseName(ndx));
    }
    tables.push_back(std::move(*table));
  }
  // A FoxPro table's structural .CDX: the .CDX of its name (its header
  // flag says so; such tables have no .MDX).
  for (const FolderTable& table : tables) {
    if (table.description) continue;
    for (const auto& [name, dialect] : candidates) {
      if (dialect == Dialect::kCdx && EqualsIgnoreCase(StripExtension(name), StripExtension(table.name))) {
        claimed.push_back(name);
      }
    }
  }

  for (const auto& [name, dialect] : candidates) {
    if (is_claimed(name)) continue;
    NearbyIndex index;
    index.path = JoinPath(dir, name);
    index.dialect = dialect;
    auto keys = ReadKeys(env, index.path, dialect);
    // A read the file system failed says nothing of the file: it is the
    // error, not the file, that stops the work.
    if (!keys.IsOk() && IsFileSystemError(keys.status().Code())) return keys.status();
    if (!keys.IsOk()) {
      index.owner = Owner::kUnreadable;
      index.problem = keys.status().Message();
      family->nearby.push_back(std::move(index));
      continue;
    }
    std::vector<const FolderTable*> fitting;
    for (const FolderTable& table : tables) {
      if (NamesFit(keys.Value(), table)) fitting.push_back(&table);
    }
    // The indexes the engine rebuilds; their keys tell tables apart.
    const bool dbase_index =
        dialect == Dialect::kNdx || dialect == Dialect::kMdx || dialect == Dialect::kNtx;
    std::vector<const FolderTable*> owners = fitting;
    if (owners.size() > 1) {
      // The tables whose fields key it exactly, else those it can be keyed
      // for at all; of those, the one whose records it holds.
      std::vector<const FolderTable*> exact, keyable;
      for (const FolderTable* table : owners) {
        Keying keying;
        if (dbase_index) {
          keying = KeyingFor(keys.Value(), *table);
        } else {
          TS_ASSIGN_OR_RETURN(keying.refusal, CompactRefusal(env, index.path, dialect, *table));
          keying.exact = keying.refusal.empty();
        }
        if (keying.exact) exact.push_back(table);
        if (keying.refusal.empty()) keyable.push_back(table);
      }
      if (exact.size() == 1) {
        owners = exact;
      } else {
        const std::vector<const FolderTable*>& weighed = exact.empty() ? keyable : exact;
        std::vector<const FolderTable*> holding;
        for (const FolderTable* table : weighed) {
          TS_ASSIGN_OR_RETURN(const bool holds,
                              dbase_index
                                  ? IndexHoldsTheRecords(env, index.path, table->path, options)
                                  : CompactHoldsTheRecords(env, index.path, *table));
          if (holds) holding.push_back(table);
        }
        // Entries that several tables' records give alike (empty tables
        // and an empty index, say) fit each of them as well: the table of
        // the index's own name is then the one.
        if (holding.size() > 1) {
          std::vector<const FolderTable*> named;
          for (const FolderTable* table : holding) {
            if (EqualsIgnoreCase(StripExtension(table->name), StripExtension(name))) named.push_back(table);
          }
          if (named.size() == 1) holding = named;
        }
        if (holding.size() == 1) owners = holding;
      }
    }
    for (const FolderTable* table : owners) index.tables.push_back(table->name);
    std::sort(index.tables.begin(), index.tables.end());
    const bool includes_this = !owners.empty() && std::find(owners.begin(), owners.end(), &tables[0]) != owners.end();
    if (owners.empty()) {
      index.owner = Owner::kNone;
    } else if (owners.size() == 1) {
      index.owner = Owner::kOne;
      index.this_table = includes_this;
    } else {
      index.owner = Owner::kUndecided;
      index.maybe_this_table = includes_this;
    }
    if (includes_this) {
      if (dbase_index) {
        index.unrebuildable = KeyingFor(keys.Value(), tables[0]).refusal;
      } else {
        TS_ASSIGN_OR_RETURN(index.unrebuildable, CompactRefusal(env, index.path, dialect, tables[0]));
      }
    }
    family->nearby.push_back(std::move(index));
  }
  return Status::Ok();
}

Status CheckPackLeavesNoIndexBehind(const Family& family) {
  for (const NearbyIndex& index : family.nearby) {
    const std::string why = "; packing would leave it pointing at the wrong records, so nothing "
                            "was changed";
    if (index.owner == Owner::kUnreadable) {
      return Status::Error(kCorruptIndex, index.path + ": an index file beside the table that "
                                                       "cannot be read, so whose it is cannot be "
                                                       "told (" + index.problem + ")" + why);
    }
    if (index.maybe_this_table) {
      return Status::Error(kNotSupported,
                           index.path + ": a " + index.Kind() + " that could belong to " +
                               index.OwnerText() + why +
                               "; move it away from the tables it does not belong to");
    }
    if (index.this_table && !index.RebuiltWithTable()) {
      return Status::Error(kNotSupported, index.path + ": a " + index.Kind() +
                                              " of this table, and " + index.unrebuildable + why);
    }
  }
  return Status::Ok();
}

std::string NearbyIndexNote(const Family& family) {
  std::vector<std::string> rebuilt, left;
  for (const NearbyIndex& index : family.nearby) {
    const std::string name = BaseName(index.path);
    if (index.RebuiltWithTable()) {
      rebuilt.push_back(name);
    } else if (index.this_table) {
      left.push_back(name + " (" + index.unrebuildable + ")");
    } else if (index.maybe_this_table) {
      left.push_back(name + " (it could belong to " + index.OwnerText() + ")");
    } else if (index.owner == Owner::kUnreadable) {
      left.push_back(name + " (" + index.OwnerText() + ")");
    }
  }
  const auto join = [](const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
    return text;
  };
  std::string note;
  if (!rebuilt.empty()) {
    note = "rebuilt with the table, though no .INF lists " + std::string(rebuilt.size() == 1 ? "it" : "them") +
           ": " + join(rebuilt);
  }
  if (!left.empty()) {
    if (!note.empty()) note += "; ";
    note += "left as " + std::string(left.size() == 1 ? "it is" : "they are") + ": " + join(left);
  }
  return note;
}

}  // namespace engine::dbase
