// Secondary indexes; layouts in px_format.h and docs/formats/paradox-secondary.md.
#include "engine/paradox/secondary_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "engine/base/byte_order.h"
#include "engine/base/compare_bytes.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/px_format.h"

namespace engine::paradox {
namespace {

std::string N(std::uint64_t v) { return std::to_string(v); }

Status BadIndex(const std::string& path, std::uint64_t offset, const std::string& what) {
  return Status::Corrupt(kCorruptIndex, path, offset, what);
}

std::uint64_t HashKey(const std::uint8_t* key, std::uint32_t size) {
  // FNV-1a, then a finalizer that spreads the low bits.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint32_t i = 0; i < size; ++i) h = (h ^ key[i]) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// A 64-bit hash of `size` bytes, a multiply a word.
std::uint64_t HashWords(const std::uint8_t* bytes, std::uint32_t size) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = size * kMultiplier;
  std::uint32_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
  }
  if (i < size) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + i, size - i);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
  }
  return h;
}

std::uint64_t BigEndianPrefix(const std::uint8_t* key, std::uint32_t size) {
  std::uint64_t prefix = 0;
  for (std::uint32_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < size ? key[i] : 0);
  return prefix;
}

Result<std::vector<std::uint8_t>> ReadHeader(File& file, const std::string& path,
                                             BlockFileHeader* geometry) {
  TS_ASSIGN_OR_RETURN(std::uint64_t size, file.Size());
  std::vector<std::uint8_t> fixed(std::min<std::uint64_t>(size, kFixedPartSize));
  TS_RETURN_IF_ERROR(ReadExactly(file, 0, fixed.data(), fixed.size(), "the index header"));
  auto parsed = ParseBlockFileHeader(path, fixed.data(), fixed.size(), size);
  if (!parsed.IsOk()) return Status(kCorruptIndex, parsed.status().Detail());
  *geometry = parsed.Value();
  std::vector<std::uint8_t> header(geometry->header_size);
  TS_RETURN_IF_ERROR(ReadExactly(file, 0, header.data(), header.size(), "the index header"));
  return header;
}

}  // namespace

std::vector<std::pair<std::uint8_t, std::uint8_t>> IndexKeyFields(const SecondaryIndex& index) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> list;
  const std::size_t at = FieldListOffset(index.x_header[kFileVersionOffset]);
  for (std::size_t i = 0; i < index.order.Fields().size(); ++i) {
    list.emplace_back(index.x_header[at + 2 * i], index.x_header[at + 2 * i + 1]);
  }
  return list;
}

Result<SecondaryIndex> LoadSecondary(File& x_file, const std::string& x_path, File* y_file,
                                     const std::string& y_path, const DbTable& table) {
  SecondaryIndex index;
  index.x_path = x_path;
  index.y_path = y_path;
  TS_ASSIGN_OR_RETURN(index.x_header, ReadHeader(x_file, x_path, &index.x));
  const std::uint8_t type = index.x.file_type;
  if (type != kFileTypeSecondary && type != kFileTypeSecondaryMaintained &&
      type != kFileTypeComposite && type != kFileTypeCompositeMaintained) {
    return BadIndex(x_path, kFileTypeOffset,
                    "file type " + N(type) + " is no secondary index data file");
  }
  index.maintained = type == kFileTypeSecondaryMaintained || type == kFileTypeCompositeMaintained;
  index.composite = type == kFileTypeComposite || type == kFileTypeCompositeMaintained;

  // The .Xnn header has the layout of a keyed .DB header.
  std::vector<std::uint8_t> as_table = index.x_header;
  as_table[kFileTypeOffset] = kFileTypeKeyed;
  auto parsed = ParseDbHeader(x_path, as_table.data(), as_table.size(), as_table.size());
  if (!parsed.IsOk()) return Status(kCorruptIndex, parsed.status().Detail());
  const TableDescription& x = parsed.Value();
  const TableDescription& d = table.description;
  const std::size_t n = x.fields.size();

  // After the field names: one number per field (the first ones name the
  // indexed .DB fields, the top bit marking a descending field), the sort
  // order's name, and for named indexes the name.
  std::size_t at = FieldListOffset(x.version_byte) + n * 2 + 4 + n * 4 +
                   TableNameSize(x.version_byte);
  for (std::size_t i = 0; i < n; ++i) TextAt(index.x_header, at, &at);
  const std::size_t numbers_at = at;
  if (numbers_at + n * 2 > index.x_header.size()) {
    return BadIndex(x_path, numbers_at, "the field numbers run past the header");
  }
  std::size_t after = 0;
  const std::string sort_order = TextAt(index.x_header, numbers_at + n * 2, &after);
  const std::string label = TextAt(index.x_header, after, nullptr);

  const std::size_t key_fields = x.key_field_count;
  const std::size_t primary = table.Keyed() ? d.key_field_count : 0;
  // Maintained (keyed tables only): indexed fields, primary key, hint.
  // Not maintained: indexed fields, then the record's number, its block
  // and its place in the block; the key ends before the place.
  if (index.maintained && !table.Keyed()) {
    return BadIndex(x_path, kFileTypeOffset,
                    "a maintained index (file type " + N(type) + ") of a table without key");
  }
  const std::size_t trailer = 1;
  const std::size_t indexed = index.maintained ? key_fields - std::min(key_fields, primary)
                                               : (key_fields >= 2 ? key_fields - 2 : 0);
  if (indexed == 0 || key_fields + trailer != n) {
    return BadIndex(x_path, kKeyFieldCountOffset,
                    N(n) + " fields with " + N(key_fields) + " key fields do not make " +
                        (index.maintained ? "a maintained index of a table with " + N(primary) +
                                                " key fields"
                                          : std::string("an index that is not maintained")));
  }
  const bool descending_all = (index.x_header[kIndexDirectionOffset] & kDirectionDescendingBit) != 0;
  std::vector<KeyField> key;
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FieldInfo& f = x.fields[i];
    if (i < indexed) {
      const std::uint16_t number = GetLe16(index.x_header.data() + numbers_at + 2 * i);
      const std::uint16_t field = number & static_cast<std::uint16_t>(~kFieldNumberDescendingBit);
      if (field == 0 || field > d.fields.size() || d.fields[field - 1].type != f.type ||
          d.fields[field - 1].length != f.length) {
        return BadIndex(x_path, numbers_at + 2 * i,
                        "indexed field " + N(i + 1) + " names table field " + N(field) +
                            ", which does not match it");
      }
      index.fields.push_back(static_cast<std::uint16_t>(field - 1));
      key.push_back({offset, f.length, static_cast<std::uint8_t>(f.type),
                     descending_all || (number & kFieldNumberDescendingBit) != 0, f.name});
      index.indexed_size += f.length;
    } else if (i < key_fields && index.maintained) {
      if ((d.fields[i - indexed].type != f.type ||
                            d.fields[i - indexed].length != f.length)) {
        return BadIndex(x_path, FieldListOffset(x.version_byte) + 2 * i,
                        "field " + N(i + 1) + " does not match primary key field " +
                            N(i - indexed + 1) + " of the table");
      }
      key.push_back({offset, f.length, static_cast<std::uint8_t>(f.type), false, f.name});
    } else if (index.maintained && (f.type != static_cast<char>(kTypeShort) || f.length != 2)) {
      return BadIndex(x_path, FieldListOffset(x.version_byte) + 2 * i,
                      "the last field is no short integer hint");
    }
    // Not maintained: record number (long), block and place (shorts).
    if (!index.maintained && i >= indexed) {
      const bool number = i == indexed;
      const char type = static_cast<char>(number ? kTypeLong : kTypeShort);
      if (f.type != type || f.length != (number ? 4 : 2)) {
        return BadIndex(x_path, FieldListOffset(x.version_byte) + 2 * i,
                        "field " + N(i + 1) + " is no " +
                            (number ? "long integer record number" : "short integer place"));
      }
      if (i < key_fields) {
        key.push_back({offset, f.length, static_cast<std::uint8_t>(f.type), false, f.name});
      }
    }
    offset += f.length;
  }
  index.key_size = key.empty() ? 0 : key.back().offset + key.back().size;
  index.hint_offset = index.key_size;
  index.keyed_layout = index.maintained;
  index.name = !label.empty() ? label : d.fields[index.fields[0]].name;
  index.sort_order_id = index.x_header[kSortOrderOffset];
  index.sort_order = sort_order;
  index.model = collation::ForParadoxSortOrder(index.sort_order_id, sort_order);
  index.case_map = index.model != nullptr ? index.model : &collation::ByteOrder();
  index.order = KeyOrder(std::move(key), index.model);
  // A single-field .Xnn named after its field is case-sensitive; the
  // others may ignore case, which no header byte we know of records.
  index.index_case = index.IndexesAlpha() && (index.composite || !label.empty())
                         ? IndexCase::kUnknown
                         : IndexCase::kSensitive;

  if (y_file != nullptr) {
    BlockFileHeader y;
    auto y_header = ReadHeader(*y_file, y_path, &y);
    const std::uint8_t tree_type =
        index.composite ? kFileTypeCompositeTree : kFileTypeSecondaryTree;
    if (y_header.IsOk() &&
        TreeHeaderFits(y_header.Value(), tree_type, IndexKeyFields(index),
                       static_cast<std::uint16_t>(index.key_size))) {
      index.y_header = std::move(y_header).Value();
      index.y = y;
    }
  }
  return index;
}

bool SecondaryIndex::IndexesAlpha() const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (order.Fields()[i].type == kTypeAlpha) return true;
  }
  return false;
}

namespace {

// Copies the indexed fields of `record` to `out`, upper-cased where the
// index ignores case; answers the bytes written.
std::uint32_t CopyIndexedFields(const SecondaryIndex& index, const DbTable& table,
                                const std::uint8_t* record, std::uint8_t* out) {
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    const std::uint16_t field = index.fields[i];
    const std::uint32_t size = table.description.fields[field].length;
    std::memcpy(out + at, record + table.field_offsets[field], size);
    if (index.index_case == IndexCase::kIgnored && index.order.Fields()[i].type == kTypeAlpha) {
      for (std::uint32_t b = 0; b < size; ++b) out[at + b] = index.case_map->Upper(out[at + b]);
    }
    at += size;
  }
  return at;
}

}  // namespace

bool UpperCaseChanges(const SecondaryIndex& index, const DbTable& table,
                      const std::uint8_t* record) {
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    if (index.order.Fields()[i].type != kTypeAlpha) continue;
    const std::uint16_t field = index.fields[i];
    const std::uint8_t* value = record + table.field_offsets[field];
    for (std::uint32_t b = 0; b < table.description.fields[field].length; ++b) {
      if (index.case_map->Upper(value[b]) != value[b]) return true;
    }
  }
  return false;
}

bool EntryHoldsLowerCase(const SecondaryIndex& index, const std::uint8_t* entry) {
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    const KeyField& f = index.order.Fields()[i];
    if (f.type != kTypeAlpha) continue;
    for (std::uint32_t b = 0; b < f.size; ++b) {
      const std::uint8_t c = entry[f.offset + b];
      if (index.case_map->Upper(c) != c) return true;
    }
  }
  return false;
}

void MakeIndexKey(const SecondaryIndex& index, const DbTable& table, const std::uint8_t* record,
                  std::uint8_t* out) {
  const std::uint32_t at = CopyIndexedFields(index, table, record, out);
  std::memcpy(out + at, record, table.key_size);
}

void MakeIndexRecord(const SecondaryIndex& index, const DbTable& table,
                     const std::uint8_t* record, const RecordPlace& place, std::uint8_t* out) {
  if (index.keyed_layout) {
    MakeIndexKey(index, table, record, out);
    PutIndexNumber(out + index.hint_offset, place.block);
    return;
  }
  const std::uint32_t at = CopyIndexedFields(index, table, record, out);
  // A long integer as the index stores it: big-endian, sign bit flipped.
  const auto number = static_cast<std::uint32_t>(place.number) ^ 0x80000000u;
  for (int b = 0; b < 4; ++b) out[at + b] = static_cast<std::uint8_t>(number >> (24 - 8 * b));
  PutIndexNumber(out + at + 4, place.block);
  PutIndexNumber(out + at + 6, static_cast<std::uint16_t>(place.slot * table.blocks.record_size));
}

namespace {

// Sorting works on the first sixteen bytes of each key as the order sees
// them (descending fields inverted), with the whole key for ties: most
// comparisons then touch no record.
struct SortItem {
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t index;
};

}  // namespace

SecondaryBuilder::SecondaryBuilder(const SecondaryIndex& index, const DbTable& table, Env& env,
                                   std::string scratch_dir, std::size_t memory)
    : index_(index),
      sort_key_size_(index.order.NeedsSortKey() ? index.order.SortKeySize() : 0),
      item_size_(sort_key_size_ + index.x.record_size),
      modelled_(index.order.UnmodelledField().empty()),
      table_(table),
      env_(env),
      scratch_dir_(std::move(scratch_dir)),
      memory_(memory),
      // A record held takes its sort key and bytes, its sort item and its
      // place in the order.
      run_records_(std::max<std::size_t>(
          1, memory / (item_size_ + sizeof(SortItem) + sizeof(std::uint32_t)))) {
  records_.reserve(std::min<std::size_t>(table.blocks.record_count, run_records_) * item_size_);
}

SecondaryBuilder::~SecondaryBuilder() = default;

Status SecondaryBuilder::Add(const std::uint8_t* record, const RecordPlace& place) {
  if (records_.size() == run_records_ * item_size_) TS_RETURN_IF_ERROR(Spill());
  const std::size_t end = records_.size();
  records_.resize(end + item_size_);
  std::uint8_t* item = records_.data() + end;
  MakeIndexRecord(index_, table_, record, place, item + Prefix());
  // The sort key is made once per record.
  if (Prefix() != 0) index_.order.MakeSortKey(item + Prefix(), item);
  if (index_.index_case == IndexCase::kUnknown && !case_matters_) {
    case_matters_ = UpperCaseChanges(index_, table_, record);
  }
  return Status::Ok();
}

std::vector<std::uint32_t> SecondaryBuilder::SortedOrder() const {
  const std::size_t count = records_.size() / item_size_;
  // With sort keys, their first sixteen bytes; otherwise the key's own,
  // descending fields inverted.
  const std::uint32_t key_size = Prefix() != 0 ? Prefix() : index_.key_size;
  std::vector<bool> inverted(key_size, false);
  if (Prefix() == 0) {
    for (const KeyField& f : index_.order.Fields()) {
      for (std::uint32_t b = 0; b < f.size; ++b) inverted[f.offset + b] = f.descending;
    }
  }
  const std::uint8_t* base = records_.data();
  std::vector<SortItem> items(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* key = base + i * item_size_;
    std::uint64_t part[2] = {0, 0};
    for (std::uint32_t b = 0; b < 16; ++b) {
      const std::uint8_t byte = b < key_size ? (inverted[b] ? ~key[b] : key[b]) : 0;
      part[b / 8] = (part[b / 8] << 8) | byte;
    }
    items[i] = {part[0], part[1], static_cast<std::uint32_t>(i)};
  }
  std::sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const std::uint8_t* x = base + static_cast<std::size_t>(a.index) * item_size_;
    const std::uint8_t* y = base + static_cast<std::size_t>(b.index) * item_size_;
    if (Prefix() != 0) return CompareBytes(x, y, Prefix()) < 0;
    return index_.order.Less(x, y);
  });
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = items[i].index;
  return order;
}

// The records held go to the scratch file as one sorted run.
Status SecondaryBuilder::Spill() {
  if (!runs_) {
    const KeyOrder& order = index_.order;
    const std::uint32_t prefix = Prefix();
    runs_ = std::make_unique<SortRuns>(
        env_, scratch_dir_, item_size_,
        [&order, prefix](const std::uint8_t* a, const std::uint8_t* b) {
          return prefix != 0 ? CompareBytes(a, b, prefix) < 0 : order.Less(a, b);
        },
        memory_);
  }
  for (std::uint32_t i : SortedOrder()) {
    TS_RETURN_IF_ERROR(runs_->Append(records_.data() + static_cast<std::size_t>(i) * item_size_));
  }
  TS_RETURN_IF_ERROR(runs_->EndRun());
  ++spilled_runs_;
  records_.clear();
  return Status::Ok();
}

Status SecondaryBuilder::CheckPair(const std::uint8_t* a, const std::uint8_t* b) const {
  KeyCompare c;
  if (Prefix() != 0 && modelled_) {
    c = std::memcmp(a, b, Prefix()) == 0 ? KeyCompare::kEqual : KeyCompare::kLess;
  } else {
    c = index_.order.Compare(a + Prefix(), b + Prefix());
  }
  if (c == KeyCompare::kUnknown) {
    return Status::Error(kUnsupportedSortOrder,
                         index_.x_path + ": field " + index_.order.UnmodelledField() +
                             " of index " + index_.name + " sorts by " +
                             DescribeOrder(index_.order.Alpha(), index_.sort_order,
                                           index_.sort_order_id) +
                             ": its order cannot be reproduced; no file was changed");
  }
  if (c == KeyCompare::kEqual) {
    return Status::Error(kKeyOrderViolated,
                         index_.x_path + ": two records share the key of index " + index_.name);
  }
  return Status::Ok();
}

Status SecondaryBuilder::Write(File& x_out, File& y_out) {
  if (case_matters_) {
    return Status::Error(
        kUnsupportedSortOrder,
        index_.x_path + ": index " + index_.name +
            " may ignore case, and neither its header nor its entries tell whether it does, "
            "while the records' values of its alpha fields change when upper-cased; no file "
            "was changed");
  }
  const std::uint32_t size = index_.x.record_size;
  std::vector<std::uint32_t> order;
  if (runs_) {
    TS_RETURN_IF_ERROR(Spill());
    records_ = {};
    TS_RETURN_IF_ERROR(runs_->Rewind());
  } else {
    // Everything is held: the order is proved before a byte is written.
    order = SortedOrder();
    for (std::size_t i = 1; i < order.size(); ++i) {
      TS_RETURN_IF_ERROR(
          CheckPair(records_.data() + static_cast<std::size_t>(order[i - 1]) * item_size_,
                    records_.data() + static_cast<std::size_t>(order[i]) * item_size_));
    }
  }

  std::vector<std::uint8_t> y_header = index_.y_header;
  const std::uint8_t tree_type =
      index_.composite ? kFileTypeCompositeTree : kFileTypeSecondaryTree;
  if (y_header.empty()) {
    y_header = MakeTreeHeader(table_, tree_type, IndexKeyFields(index_),
                              static_cast<std::uint16_t>(index_.key_size), BaseName(index_.y_path));
  }
  BlockFileHeader y_geometry;
  y_geometry.header_size = GetLe16(y_header.data() + kHeaderSizeOffset);
  y_geometry.block_size = y_header[kBlockSizeCodeOffset] * 1024u;
  IndexTreeWriter tree(y_out, y_geometry.header_size, y_geometry.block_size,
                       static_cast<std::uint16_t>(index_.key_size));
  BlockWriter writer(x_out, index_.x.header_size, index_.x.block_size, static_cast<std::uint16_t>(size),
                     [&](std::uint16_t block, const std::uint8_t* bytes, std::uint32_t n) {
                       return tree.Add(bytes + kBlockHeaderSize, block, n);
                     });
  if (runs_) {
    // The merged runs are proved pair by pair as they are written.
    std::vector<std::uint8_t> previous(item_size_);
    bool first = true;
    while (true) {
      TS_ASSIGN_OR_RETURN(const std::uint8_t* item, runs_->Next());
      if (item == nullptr) break;
      if (!first) TS_RETURN_IF_ERROR(CheckPair(previous.data(), item));
      first = false;
      std::memcpy(previous.data(), item, item_size_);
      TS_RETURN_IF_ERROR(writer.Add(item + Prefix()));
    }
  } else {
    for (std::uint32_t i : order) {
      TS_RETURN_IF_ERROR(
          writer.Add(records_.data() + static_cast<std::size_t>(i) * item_size_ + Prefix()));
    }
  }
  TS_RETURN_IF_ERROR(writer.Finish());
  TS_ASSIGN_OR_RETURN(IndexTreeShape shape, tree.Finish());
  std::vector<std::uint8_t> x_header = index_.x_header;
  SetBlockCounts(&x_header, static_cast<std::uint32_t>(writer.Records()), writer.Blocks());
  TS_RETURN_IF_ERROR(x_out.WriteAt(0, x_header.data(), x_header.size()));
  SetTreeShape(&y_header, shape);
  return y_out.WriteAt(0, y_header.data(), y_header.size());
}

void KeyBlockMap::Reserve(std::uint64_t keys) {
  std::size_t size = 16;
  while (size < keys * 2) size *= 2;
  slots_.assign(size, Slot{});
  mask_ = size - 1;
}

void KeyBlockMap::Add(const std::uint8_t* key, std::uint32_t key_size, std::uint16_t block) {
  const std::uint64_t hash = HashKey(key, key_size) | 1;  // never 0, the empty mark
  for (std::size_t i = Home(hash);; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.hash == 0) {
      slot = {hash, block};
      return;
    }
    if (slot.hash != hash) continue;
    if (slot.block == block) return;
    // A second block for the hash: both are kept aside.
    if (slot.block != kShared) {
      shared_.emplace_back(hash, slot.block);
      slot.block = kShared;
    }
    shared_.emplace_back(hash, block);
    return;
  }
}

Result<std::uint16_t> KeyBlockMap::Find(const std::uint8_t* key, std::uint32_t key_size,
                                        File& file, const BlockFileHeader& header) const {
  if (slots_.empty()) return std::uint16_t{0};
  const std::uint64_t hash = HashKey(key, key_size) | 1;
  std::size_t i = Home(hash);
  while (slots_[i].hash != 0 && slots_[i].hash != hash) i = (i + 1) & mask_;
  if (slots_[i].hash == 0) return std::uint16_t{0};
  if (slots_[i].block != kShared) return slots_[i].block;
  // Keys in several blocks share the hash: look at the records themselves.
  std::vector<std::uint8_t> block(header.block_size);
  for (const auto& [candidate_hash, candidate] : shared_) {
    if (candidate_hash != hash) continue;
    TS_RETURN_IF_ERROR(ReadBlock(file, header, candidate, block.data()));
    const auto add = static_cast<std::int16_t>(GetLe16(block.data() + 4));
    const std::uint32_t count = add < 0 ? 0 : static_cast<std::uint32_t>(add / header.record_size) + 1;
    for (std::uint32_t r = 0; r < count; ++r) {
      if (std::memcmp(block.data() + kBlockHeaderSize + r * header.record_size, key, key_size) == 0) {
        return candidate;
      }
    }
  }
  return std::uint16_t{0};
}

namespace {

// Copies the records of the .Xnn `chain` of `index`, in chain order and
// each passed through `rewrite` (which sets its hint or refuses it), into
// refilled blocks of `x_out` and a .Ynn over them in `y_out`.
// `*input_failed` tells a failure to read the old index or a refusal from
// a failure to write. With `sync`, the new .Xnn goes to the disk behind
// the writer.
template <typename Rewrite>
Status CopyIndexRecords(File& x_in, const SecondaryIndex& index, const DbTable& table,
                        const Chain& chain, File& x_out, File& y_out, Rewrite rewrite,
                        bool* input_failed, const EngineOptions& options,
                        EarlySync* sync = nullptr) {
  *input_failed = false;
  std::vector<std::uint8_t> y_header = index.y_header;
  const std::uint8_t tree_type = index.composite ? kFileTypeCompositeTree : kFileTypeSecondaryTree;
  if (y_header.empty()) {
    y_header = MakeTreeHeader(table, tree_type, IndexKeyFields(index),
                              static_cast<std::uint16_t>(index.key_size), BaseName(index.y_path));
  }
  IndexTreeWriter tree(y_out, GetLe16(y_header.data() + kHeaderSizeOffset),
                       y_header[kBlockSizeCodeOffset] * 1024u,
                       static_cast<std::uint16_t>(index.key_size));
  BlockWriter writer(x_out, index.x.header_size, index.x.block_size, index.x.record_size,
                     [&](std::uint16_t block, const std::uint8_t* bytes, std::uint32_t n) {
                       if (sync != nullptr) {
                         sync->Behind({&x_out}, std::uint64_t{block} * index.x.block_size);
                       }
                       return tree.Add(bytes + kBlockHeaderSize, block, n);
                     });
  ChainReader reader(x_in, index.x, chain, options);
  std::vector<std::uint8_t> record(index.x.record_size);
  for (std::size_t b = 0; b < chain.blocks.size(); ++b) {
    auto block = reader.Block(b);
    if (!block.IsOk()) {
      *input_failed = true;
      return block.status();
    }
    for (std::uint32_t r = 0; r < chain.counts[b]; ++r) {
      const std::uint64_t at = kBlockHeaderSize + static_cast<std::uint64_t>(r) * index.x.record_size;
      std::memcpy(record.data(), block.Value() + at, record.size());
      const Status rewritten = rewrite(record.data(), index.x.BlockOffset(chain.blocks[b]) + at);
      if (!rewritten.IsOk()) {
        *input_failed = true;
        return rewritten;
      }
      TS_RETURN_IF_ERROR(writer.Add(record.data()));
    }
  }
  TS_RETURN_IF_ERROR(writer.Finish());
  TS_ASSIGN_OR_RETURN(IndexTreeShape shape, tree.Finish());
  std::vector<std::uint8_t> x_header = index.x_header;
  SetBlockCounts(&x_header, static_cast<std::uint32_t>(chain.records), writer.Blocks());
  TS_RETURN_IF_ERROR(x_out.WriteAt(0, x_header.data(), x_header.size()));
  SetTreeShape(&y_header, shape);
  return y_out.WriteAt(0, y_header.data(), y_header.size());
}

}  // namespace

void KeyDigest::Add(const std::uint8_t* key, std::uint32_t size) {
  const std::uint64_t h = HashWords(key, size);
  ++count_;
  first_ += Mix(h);
  second_ += Mix(h ^ 0x2545f4914f6cdd1dull);
}

PackedKeys::PackedKeys(std::uint32_t key_size, std::uint16_t old_file_blocks,
                       std::uint16_t new_blocks)
    : key_size_(key_size),
      prefixes_(new_blocks),
      new_keys_(static_cast<std::size_t>(new_blocks) * key_size),
      old_keys_((static_cast<std::size_t>(old_file_blocks) + 1) * 2 * key_size),
      old_to_new_(static_cast<std::size_t>(old_file_blocks) + 1, 0) {}

void PackedKeys::SetNewFirstKey(std::uint16_t new_block, const std::uint8_t* key) {
  if (new_block == 0 || new_block > prefixes_.size()) return;
  prefixes_[new_block - 1] = BigEndianPrefix(key, key_size_);
  std::memcpy(new_keys_.data() + (new_block - 1) * std::size_t{key_size_}, key, key_size_);
}

void PackedKeys::SetOldBlock(std::uint16_t old_block, const std::uint8_t* first_key,
                             const std::uint8_t* last_key, std::uint16_t new_block) {
  if (old_block >= old_to_new_.size()) return;
  std::uint8_t* keys = old_keys_.data() + static_cast<std::size_t>(old_block) * 2 * key_size_;
  old_to_new_[old_block] = new_block;
  std::memcpy(keys, first_key, key_size_);
  std::memcpy(keys + key_size_, last_key, key_size_);
}

Result<PackedKeys> MapPackedKeys(File& file, const DbTable& table, const Chain& chain) {
  const BlockFileHeader& header = table.blocks;
  const std::uint32_t capacity = header.Capacity();
  const std::uint64_t new_blocks = (chain.records + capacity - 1) / capacity;
  PackedKeys keys(table.key_size, header.file_blocks,
                  static_cast<std::uint16_t>(std::min<std::uint64_t>(new_blocks, 0xFFFF)));
  // Per block of the file: the records of the chain before it, plus one
  // (0: not in the chain, or empty).
  std::vector<std::uint64_t> before(header.file_blocks + 1u, 0);
  std::vector<std::uint16_t> counts(header.file_blocks + 1u, 0);
  std::uint64_t records = 0;
  std::uint32_t lowest = header.file_blocks + 1u;
  std::uint32_t highest = 0;
  for (std::size_t b = 0; b < chain.blocks.size(); ++b) {
    const std::uint16_t block = chain.blocks[b];
    if (chain.counts[b] != 0 && block <= header.file_blocks) {
      before[block] = records + 1;
      counts[block] = chain.counts[b];
      lowest = std::min<std::uint32_t>(lowest, block);
      highest = std::max<std::uint32_t>(highest, block);
    }
    records += chain.counts[b];
  }
  TS_RETURN_IF_ERROR(ReadBlocksInFileOrder(
      file, header, lowest, highest, [&](std::uint32_t block, const std::uint8_t* bytes) {
        if (before[block] == 0) return;
        const std::uint32_t count = counts[block];
        const std::uint8_t* records_at = bytes + kBlockHeaderSize;
        const std::uint64_t ahead = before[block] - 1;
        keys.SetOldBlock(static_cast<std::uint16_t>(block), records_at,
                         records_at + std::size_t{count - 1} * header.record_size,
                         static_cast<std::uint16_t>(ahead / capacity + 1));
        // A new block begins at most once within an old one, which holds
        // no more than a block's records.
        const auto starts_at = static_cast<std::uint32_t>((capacity - ahead % capacity) % capacity);
        if (starts_at < count) {
          keys.SetNewFirstKey(static_cast<std::uint16_t>((ahead + starts_at) / capacity + 1),
                              records_at + std::size_t{starts_at} * header.record_size);
        }
      }));
  return keys;
}

std::uint16_t PackedKeys::BlockOf(const std::uint8_t* key, std::uint16_t old_hint) const {
  if (old_hint < old_to_new_.size() && old_to_new_[old_hint] != 0) {
    const std::uint8_t* keys = old_keys_.data() + static_cast<std::size_t>(old_hint) * 2 * key_size_;
    // Within the old block's range the key can lie in no other block; its
    // records went to one new block or to it and the next.
    if (CompareBytes(keys, key, key_size_) <= 0 && CompareBytes(key, keys + key_size_, key_size_) <= 0) {
      const std::uint16_t first = old_to_new_[old_hint];
      if (first < prefixes_.size() && CompareBytes(NewFirstKey(first + 1), key, key_size_) <= 0) {
        return static_cast<std::uint16_t>(first + 1);
      }
      return first;
    }
  }
  return BlockOf(key);
}

std::uint16_t PackedKeys::BlockOf(const std::uint8_t* key) const {
  const std::uint64_t prefix = BigEndianPrefix(key, key_size_);
  // The first block whose first key lies above `key`, found by halving
  // without branches on the prefixes; equal prefixes are settled by the
  // whole keys.
  const std::uint64_t* base = prefixes_.data();
  std::size_t n = prefixes_.size();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half - 1] <= prefix ? base + half : base;
    n -= half;
  }
  std::size_t above = static_cast<std::size_t>(base - prefixes_.data()) +
                      (n == 1 && *base <= prefix ? 1 : 0);
  // Blocks before `above` that share the prefix may still lie above a
  // longer key.
  if (key_size_ > 8 && above > 0 && prefixes_[above - 1] == prefix) {
    const std::size_t same = static_cast<std::size_t>(
        std::lower_bound(prefixes_.begin(), prefixes_.begin() + above, prefix) -
        prefixes_.begin());
    std::size_t low = same;
    std::size_t high = above;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (CompareBytes(NewFirstKey(middle + 1), key, key_size_) > 0) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    above = low;
  }
  return static_cast<std::uint16_t>(above);
}

Result<bool> StreamHints(File& x_in, const SecondaryIndex& index, const DbTable& table,
                         const PackedKeys& blocks, File& x_out, File& y_out,
                         KeyDigest* index_keys, const EngineOptions& options,
                         EarlySync* sync) {
  auto chain = WalkChain(x_in, index.x_path, index.x);
  if (!chain.IsOk() || chain->records != table.blocks.record_count) return false;
  *index_keys = KeyDigest();
  std::vector<std::uint8_t> previous(index.key_size);
  bool first = true;
  const Status refused = Status::Error(kCorruptIndex, index.x_path + ": does not match the table");
  bool input_failed = false;
  const Status copied = CopyIndexRecords(
      x_in, index, table, chain.Value(), x_out, y_out,
      [&](std::uint8_t* record, std::uint64_t) -> Status {
        if (!first) {
          const KeyCompare c = index.order.Compare(previous.data(), record);
          if (c == KeyCompare::kEqual || c == KeyCompare::kGreater) return refused;
        }
        first = false;
        std::memcpy(previous.data(), record, index.key_size);
        index_keys->Add(record, index.key_size);
        const std::uint16_t block = blocks.BlockOf(record + index.indexed_size,
                                                   GetIndexNumber(record + index.hint_offset));
        if (block == 0) return refused;
        PutIndexNumber(record + index.hint_offset, block);
        return Status::Ok();
      },
      &input_failed, options, sync);
  if (!copied.IsOk()) {
    if (input_failed) return false;
    return copied;
  }
  return true;
}

Status RewriteHints(File& x_in, const SecondaryIndex& index, const DbTable& table,
                    const KeyBlockMap& blocks, File& packed_db, const BlockFileHeader& packed,
                    File& x_out, File& y_out, const EngineOptions& options) {
  TS_ASSIGN_OR_RETURN(Chain chain, WalkChain(x_in, index.x_path, index.x));
  if (chain.records != table.blocks.record_count) {
    return BadIndex(index.x_path, kRecordCountOffset,
                    "the index holds " + N(chain.records) + " records, the table " +
                        N(table.blocks.record_count) +
                        ": it is out of date; regenerate the indexes first");
  }
  const std::uint32_t primary_at = index.indexed_size;
  bool input_failed = false;
  return CopyIndexRecords(
      x_in, index, table, chain, x_out, y_out,
      [&](std::uint8_t* record, std::uint64_t offset) -> Status {
        TS_ASSIGN_OR_RETURN(std::uint16_t found,
                            blocks.Find(record + primary_at, table.key_size, packed_db, packed));
        if (found == 0) {
          return BadIndex(index.x_path, offset,
                          "the record names a primary key the table does not hold: the index is "
                          "out of date; regenerate the indexes first");
        }
        PutIndexNumber(record + index.hint_offset, found);
        return Status::Ok();
      },
      &input_failed, options);
}

void SetBlockCounts(std::vector<std::uint8_t>* header, std::uint32_t records,
                    std::uint16_t blocks) {
  std::uint8_t* h = header->data();
  PutLe32(h + kRecordCountOffset, records);
  PutLe16(h + kUsedBlocksOffset, blocks);
  PutLe16(h + kFileBlocksOffset, blocks);
  PutLe16(h + kFirstBlockOffset, blocks != 0 ? 1 : 0);
  PutLe16(h + kLastBlockOffset, blocks);
  PutLe16(h + kMaxBlocksOffset, blocks);
  PutLe16(h + kFirstFreeBlockOffset, 0);
  // The rebuild-required flags: the files now agree.
  h[kModifiedFlags1Offset] = 0;
  h[kModifiedFlags2Offset] = 0;
  h[kIndexUpdateRequiredOffset] = 0;
}

void SetTreeShape(std::vector<std::uint8_t>* header, const IndexTreeShape& shape) {
  SetBlockCounts(header, shape.entries, shape.blocks);
  std::uint8_t* h = header->data();
  PutLe16(h + kIndexRootOffset, shape.root);
  h[kIndexLevelsOffset] = shape.levels;
}

bool TreeHeaderFits(const std::vector<std::uint8_t>& header, std::uint8_t file_type,
                    const std::vector<std::pair<std::uint8_t, std::uint8_t>>& fields,
                    std::uint16_t key_size) {
  if (header.size() < kIndexFieldListOffset + fields.size() * 2) return false;
  if (header[kFileTypeOffset] != file_type) return false;
  if (GetLe16(header.data() + kRecordSizeOffset) != key_size + kIndexEntryTailSize) return false;
  if (GetLe16(header.data() + kFieldCountOffset) != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (header[kIndexFieldListOffset + 2 * i] != fields[i].first ||
        header[kIndexFieldListOffset + 2 * i + 1] != fields[i].second) {
      return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> MakeTreeHeader(const DbTable& table, std::uint8_t file_type,
                                         const std::vector<std::pair<std::uint8_t, std::uint8_t>>& fields,
                                         std::uint16_t key_size, const std::string& file_name) {
  const std::uint8_t version = table.header[kFileVersionOffset];
  std::vector<std::uint8_t> header(kHeaderUnit, 0);
  std::uint8_t* h = header.data();
  PutLe16(h + kRecordSizeOffset, static_cast<std::uint16_t>(key_size + kIndexEntryTailSize));
  PutLe16(h + kHeaderSizeOffset, static_cast<std::uint16_t>(kHeaderUnit));
  h[kFileTypeOffset] = file_type;
  h[kBlockSizeCodeOffset] = table.header[kBlockSizeCodeOffset];
  PutLe16(h + kFieldCountOffset, static_cast<std::uint16_t>(fields.size()));
  h[kSortOrderOffset] = table.header[kSortOrderOffset];
  h[kFileVersionOffset] = version;
  std::size_t at = kIndexFieldListOffset;
  for (const auto& f : fields) {
    h[at++] = f.first;
    h[at++] = f.second;
  }
  at += 4;  // the name pointer: a memory address, zero on disk here
  const std::size_t name_size = TableNameSize(version);
  std::memcpy(h + at, file_name.data(), std::min(file_name.size(), name_size - 1));
  PutLe16(h + kRealHeaderSizeOffset, static_cast<std::uint16_t>(at + name_size));
  return header;
}

}  // namespace engine::paradox
