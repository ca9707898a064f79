// The keyed table writer for tests and the demo. The headers of the .DB and
// the .Xnn come from paradox_build.h; the memo file holds one block per memo
// (docs/formats/paradox-px.md, "Memo file").
#include "engine/testing/paradox_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <numeric>
#include <random>

#include "engine/base/byte_order.h"
#include "engine/catalog.h"
#include "engine/collation/collation.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/index_files.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/px_format.h"
#include "engine/storage/family_commit.h"
#include "engine/table_ops.h"
#include "engine/testing/paradox_build.h"

namespace engine::paradox {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Memos start on multiples of this, so the low byte of an offset is zero and free for the 0xFF
// mark in a reference.
constexpr std::uint32_t kMemoBlock = 4096;
// 1 + 2 + 4 + 2 bytes, which Add writes at offsets 0, 1, 3 and 7.
constexpr std::uint32_t kBlobHeadSize = 9;  // type, 4 KB blocks, length, modification number

Status Invalid(const std::string& what) { return Status::Error(kInvalidParameter, what); }

// Answers the bytes a field takes in the record; WriteKeyedTable refuses a 0, such as an alpha
// field without a length. A memo takes its leader plus 10 bytes for the reference, the length and
// the modification number, so a leader of 20 takes 30.
std::uint16_t FieldSize(const KeyedFieldSpec& f) {
  switch (f.type) {
    case KeyedFieldType::kAlpha: return f.length;
    case KeyedFieldType::kShort: return 2;
    case KeyedFieldType::kLong: return 4;
    case KeyedFieldType::kNumber: return 8;
    case KeyedFieldType::kLogical: return 1;
    case KeyedFieldType::kMemo: return static_cast<std::uint16_t>(f.length + 10);
  }
  return 0;
}

// Appends memo blocks to the .MB image and answers their reference.
class MemoFile {
 public:
  // The header block comes first, so the first memo starts at 4096 and its reference is 0x10FF. No
  // reference is 0, which Encode uses for a memo without a block.
  MemoFile() : bytes_(kMemoBlock, 0) {
    bytes_[1] = 1;  // the header is one 4 KB block
    bytes_[3] = 1;  // modification count
  }
  // A run of blocks counts its 4 KB blocks in 16 bits, and a reference
  // holds the run's offset in 32 bits: a memo past either is refused.
  Result<std::uint32_t> Add(const std::string& text) {
    // Rounds up with the head counted in: 4087 bytes of text fill one block exactly, 4088 need
    // two.
    const std::uint64_t blocks = (kBlobHeadSize + text.size() + kMemoBlock - 1) / kMemoBlock;
    if (blocks > 0xFFFF) {
      return Invalid("a memo of " + std::to_string(text.size()) + " bytes is longer than the " +
                     std::to_string(0xFFFF * kMemoBlock - kBlobHeadSize) +
                     " bytes a run of memo blocks holds");
    }
    // Only the start of the run has to fit in 32 bits, so the size is tested before the memo is
    // added.
    if (bytes_.size() > 0xFFFFFFFFu) return Invalid("the memo file passes 4 GB");
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.resize(bytes_.size() + blocks * kMemoBlock, 0);
    // Taken after the resize, which may move the buffer.
    std::uint8_t* b = bytes_.data() + at;
    b[0] = 2;  // a block holding one blob
    PutLe16(b + 1, static_cast<std::uint16_t>(blocks));
    PutLe32(b + 3, static_cast<std::uint32_t>(text.size()));
    // The modification number; Encode writes the same 1 next to the reference, and the two must
    // agree.
    PutLe16(b + 7, 1);
    std::memcpy(b + kBlobHeadSize, text.data(), text.size());
    // The low byte 0xFF marks a reference to a whole block.
    return at | 0xFF;
  }
  // The reference shows later additions too, so the image is complete only once all records are
  // encoded.
  const Bytes& Image() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Turns the text of one value into the field's bytes at `out`, which must have room for
// FieldSize(f). The field is zeroed first, so an empty value of any type is left as the blank, and
// short alpha values and leaders are zero-padded. Only a memo longer than its leader touches
// `memos`.
Status Encode(const KeyedFieldSpec& f, const std::string& value, MemoFile* memos,
              std::uint8_t* out) {
  const std::uint16_t size = FieldSize(f);
  std::memset(out, 0, size);
  if (value.empty()) return Status::Ok();
  auto bad = [&] { return Invalid("field " + f.name + ": \"" + value + "\" does not fit"); };
  char* end = nullptr;
  switch (f.type) {
    case KeyedFieldType::kAlpha:
      if (value.size() > size) return bad();
      std::memcpy(out, value.data(), value.size());
      return Status::Ok();
    case KeyedFieldType::kShort:
    case KeyedFieldType::kLong: {
      // Trailing text such as 12x stops the parse early and is caught by *end. A number too large
      // for long long comes back as its extreme, which the limit refuses.
      const long long v = std::strtoll(value.c_str(), &end, 10);
      // The limit is the same on both sides because -32768 and -2147483648 would encode as all
      // zero bytes, the blank.
      const long long limit = size == 2 ? 32767 : 2147483647LL;
      if (*end != '\0' || v < -limit || v > limit) return bad();
      if (size == 2) {
        PutShortValue(out, static_cast<std::int16_t>(v));
      } else {
        PutLongValue(out, static_cast<std::int32_t>(v));
      }
      return Status::Ok();
    }
    case KeyedFieldType::kNumber: {
      const double v = std::strtod(value.c_str(), &end);
      // Overflow gives an infinity, refused here together with the texts inf and nan.
      if (*end != '\0' || !std::isfinite(v)) return bad();
      PutNumberValue(out, v);
      return Status::Ok();
    }
    case KeyedFieldType::kLogical:
      if (value != "T" && value != "F") return bad();
      PutLogicalValue(out, value == "T");
      return Status::Ok();
    case KeyedFieldType::kMemo: {
      const std::size_t leader = f.length;
      // The record keeps the first bytes even when the whole memo goes to the .MB: with a leader
      // of 10, a text of 25 bytes has 10 in the record and all 25 in the memo block.
      std::memcpy(out, value.data(), std::min(leader, value.size()));
      // A memo longer than its leader lives in the .MB as well.
      std::uint32_t ref = 0;
      if (value.size() > leader) {
        TS_ASSIGN_OR_RETURN(ref, memos->Add(value));
      }
      PutLe32(out + leader, ref);
      // The full length is stored in both cases, so a memo that fits its leader has a length but a
      // zero reference.
      PutLe32(out + leader + 4, static_cast<std::uint32_t>(value.size()));
      PutLe16(out + leader + 8, ref != 0 ? 1 : 0);
      return Status::Ok();
    }
  }
  // Reached only when the type is none of the cases above.
  return bad();
}

// Where a field lies in a record or an index entry.
struct FieldAt {
  // Counted from the start of the record or entry that SortKey is given.
  std::uint32_t offset;
  std::uint32_t size;
  bool alpha;
};

// A byte string whose order is the order of `fields` of `bytes`: alpha
// fields by their collation's sort key, the others by their bytes.
std::string SortKey(const collation::Collation* order, const std::vector<FieldAt>& fields,
                    const std::uint8_t* bytes) {
  std::string key;
  for (const FieldAt& f : fields) {
    const std::string_view value(reinterpret_cast<const char*>(bytes + f.offset), f.size);
    if (f.alpha && order != nullptr) {
      // The whole fixed width goes in, zero padding included, not just the text.
      order->AppendSortKey(value, &key);
    } else {
      // Works for the other types because their stored bytes already sort like their values; alpha
      // fields come here when there is no collation.
      key.append(value);
    }
  }
  return key;
}

}  // namespace

// Encodes and sorts the records, spreads them over chained blocks, builds the secondary index data
// from the sorted records, then commits all files at once and has the engine build the indexes.
// The order matters: index entries name the block a record landed in, so the blocks must be placed
// first. An error up to the commit means that no new file is in place; an error after it means
// that the table exists but its indexes may not.
Status WriteKeyedTable(Env& env, const std::string& path, const KeyedTableSpec& layout) {
  TS_RETURN_IF_ERROR(CheckLevelAndBlockSize(layout.level, layout.block_size));
  if (layout.fields.empty() || layout.key_fields == 0 || layout.key_fields > layout.fields.size()) {
    return Invalid("a keyed table needs fields and 1 to all of them as key");
  }
  std::vector<HeaderField> fields;
  std::uint32_t record_size = 0;
  std::uint32_t key_size = 0;
  bool memo = false;
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const KeyedFieldSpec& f = layout.fields[i];
    const std::uint16_t size = FieldSize(f);
    // The header stores a field's size in one byte, hence 255; for a memo that leaves a leader of
    // at most 245.
    if (size == 0 || size > 255 || (f.type == KeyedFieldType::kMemo && i < layout.key_fields)) {
      return Invalid("field " + f.name + ": size or key use not allowed");
    }
    // The cast relies on the KeyedFieldType values being the type codes of the header.
    fields.push_back({static_cast<std::uint8_t>(f.type), static_cast<std::uint8_t>(size), f.name});
    record_size += size;
    // Key fields lead the record, so the key is its first key_size bytes. With sizes 4, 10 and 8
    // and two key fields, this stops at 14.
    if (i < layout.key_fields) key_size = record_size;
    memo = memo || f.type == KeyedFieldType::kMemo;
  }
  // Guarantees that at least one record fits, so the capacity below is not 0.
  if (record_size > layout.block_size - kBlockHeaderSize) return Invalid("record too long for a block");

  MemoFile memos;
  std::vector<Bytes> records;
  for (const auto& values : layout.records) {
    if (values.size() != fields.size()) return Invalid("a record has the wrong number of values");
    Bytes record(record_size);
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Memos are added in the order the caller gave the records. The sort below moves records but
      // not memos, as a reference travels inside its record.
      TS_RETURN_IF_ERROR(Encode(layout.fields[i], values[i], &memos, record.data() + at));
      at += FieldSize(layout.fields[i]);
    }
    records.push_back(std::move(record));
  }
  // May be null, in which case SortKey compares plain bytes.
  const collation::Collation* order =
      collation::ForParadoxSortOrder(layout.sort_order_id, layout.sort_order);
  std::vector<FieldAt> key_fields;
  // The step adds the size of field i before i moves on, so `at` is the offset of the next field.
  for (std::uint32_t i = 0, at = 0; i < layout.key_fields; at += fields[i].size, ++i) {
    key_fields.push_back({at, fields[i].size, fields[i].type == kTypeAlpha});
  }
  {
    std::vector<std::pair<std::string, Bytes>> keyed;
    for (Bytes& record : records) {
      // std::move only casts here: the sort key is computed before emplace_back moves the record's
      // bytes.
      keyed.emplace_back(SortKey(order, key_fields, record.data()), std::move(record));
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Sorting puts equal keys side by side, so neighbours are enough. Sort keys are compared, so
    // two texts the collation holds equal count as a duplicate even if their bytes differ.
    for (std::size_t i = 1; i < keyed.size(); ++i) {
      if (keyed[i - 1].first == keyed[i].first) return Invalid("two records share a key");
    }
    records.clear();
    for (auto& k : keyed) records.push_back(std::move(k.second));
  }

  // Chain blocks with their records, then a place in the file for each.
  const std::uint32_t capacity = (layout.block_size - kBlockHeaderSize) / record_size;
  // The number of records in each chain block, in chain order; its size is the number of used
  // blocks.
  std::vector<std::uint32_t> counts;
  for (std::size_t done = 0; done < records.size();) {
    // The fill pattern repeats over the blocks, with 0 meaning full. With room for 10, a fill of
    // 3, 0 and 20 records, the counts are 3, 10, 3 and 4.
    std::uint32_t want = layout.fill.empty() ? 0 : layout.fill[counts.size() % layout.fill.size()];
    if (want == 0 || want > capacity) want = capacity;
    want = static_cast<std::uint32_t>(std::min<std::size_t>(want, records.size() - done));
    counts.push_back(want);
    done += want;
  }
  const std::size_t total = counts.size() + layout.free_blocks;
  if (total > kMaxBlocks) return Invalid("too many blocks");
  // Block 1 starts the chain; every other block takes a shuffled place
  // (or its own, in file order).
  std::vector<std::uint16_t> place(total);
  // place[i] is the file's block number, from 1, of chain block i; the free blocks take the
  // entries behind the used ones.
  std::iota(place.begin(), place.end(), std::uint16_t{1});
  std::mt19937 random(layout.seed);
  // With two blocks there is nothing to shuffle. The test also keeps begin() + 1 off an empty
  // vector.
  if (total > 2 && !layout.file_order) std::shuffle(place.begin() + 1, place.end(), random);
  if (counts.empty() && layout.free_blocks > 0) return Invalid("free blocks need records");

  DbHeaderSpec header;
  header.level = layout.level;
  header.file_type = kFileTypeKeyed;
  header.block_size = layout.block_size;
  header.fields = fields;
  header.key_fields = layout.key_fields;
  header.file_name = BaseName(path);
  header.record_count = static_cast<std::uint32_t>(records.size());
  header.used_blocks = static_cast<std::uint16_t>(counts.size());
  header.file_blocks = static_cast<std::uint16_t>(total);
  // Block number 0 stands for no block, so an empty table has neither a first nor a last.
  header.first_block = counts.empty() ? 0 : place[0];
  header.last_block = counts.empty() ? 0 : place[counts.size() - 1];
  header.first_free_block = layout.free_blocks > 0 ? place[counts.size()] : 0;
  // The time of the run goes into the header, so two runs with the same input can differ in these
  // bytes.
  header.update_time = static_cast<std::uint32_t>(std::time(nullptr));
  header.sort_order = layout.sort_order;
  header.sort_order_id = layout.sort_order_id;
  header.code_page = layout.code_page;
  TS_ASSIGN_OR_RETURN(Bytes db, BuildDbHeader(header));
  const std::size_t header_size = db.size();
  db.resize(header_size + total * layout.block_size, 0);
  std::size_t next_record = 0;
  // For each sorted record, the number of the block that holds it; the secondary index entries
  // below store it.
  std::vector<std::uint16_t> record_block(records.size());
  for (std::size_t c = 0; c < counts.size(); ++c) {
    // Block numbers start at 1: after a 2048-byte header, block 3 of 2048-byte blocks lies at
    // 6144.
    std::uint8_t* block = db.data() + header_size + (place[c] - 1) * layout.block_size;
    // The links name the chain's neighbours by their place in the file, so the chain reads in key
    // order however the blocks were shuffled.
    PutBlockHead(block, c + 1 < counts.size() ? place[c + 1] : 0, c > 0 ? place[c - 1] : 0,
                 counts[c], static_cast<std::uint16_t>(record_size));
    for (std::uint32_t r = 0; r < counts[c]; ++r) {
      record_block[next_record] = place[c];
      std::memcpy(block + kBlockHeaderSize + r * record_size, records[next_record++].data(), record_size);
    }
  }
  // The free blocks form a list of their own.
  for (std::size_t f = counts.size(); f < total; ++f) {
    std::uint8_t* block = db.data() + header_size + (place[f] - 1) * layout.block_size;
    // Free blocks link forward only and hold no records; the header's first_free_block leads to
    // the first.
    PutBlockHead(block, f + 1 < total ? place[f + 1] : 0, 0, 0,
                 static_cast<std::uint16_t>(record_size));
  }

  // The data files go into place together, and a failure before the commit
  // leaves an earlier family as it was.
  const std::string dir = DirName(path);
  const std::string stem = StripExtension(BaseName(path));
  FamilyCommit commit(env, path);
  std::vector<std::string> staged;
  auto stage = [&](const std::string& target, const Bytes& bytes) -> Result<File*> {
    TS_ASSIGN_OR_RETURN(File * file, commit.Stage(target));
    TS_RETURN_IF_ERROR(file->WriteAt(0, bytes.data(), bytes.size()));
    // Noted only after the write has succeeded; the list later decides which older files are
    // removed.
    staged.push_back(target);
    return file;
  };
  TS_ASSIGN_OR_RETURN(File * db_file, stage(path, db));
  // The memo file is written for any table with a memo field, even if all memos fit their leaders.
  if (memo) TS_RETURN_IF_ERROR(stage(JoinPath(dir, stem + ".MB"), memos.Image()).status());

  int composite = 0;
  for (const SecondarySpec& s : layout.secondaries) {
    if (s.fields.empty()) return Invalid("a secondary index needs fields");
    std::vector<HeaderField> x_fields;
    std::vector<std::uint16_t> numbers;
    // More than one field or a name of its own makes the index a composite, which gets an .XGn
    // name and a label instead of .Xnn.
    const bool named = s.fields.size() > 1 || !s.name.empty();
    for (std::uint16_t field : s.fields) {
      // Field positions count from 0 here, and from 1 in the header numbers and the file
      // extension.
      if (field < layout.key_fields || field >= fields.size() ||
          layout.fields[field].type == KeyedFieldType::kMemo) {
        return Invalid("a secondary index takes fields outside the key, no memos");
      }
      x_fields.push_back(fields[field]);
      numbers.push_back(static_cast<std::uint16_t>(field + 1));
    }
    for (std::uint16_t k = 0; k < layout.key_fields; ++k) x_fields.push_back(fields[k]);
    // An entry ends with the block of its record. The numbers after the indexed fields simply
    // follow their position: an index on field 5 with a one-field key gets 5, 2, 3.
    x_fields.push_back({kTypeShort, 2, "Blk Num"});
    while (numbers.size() < x_fields.size()) numbers.push_back(static_cast<std::uint16_t>(numbers.size() + 1));
    char ext[8];
    if (named) {
      std::snprintf(ext, sizeof ext, "XG%X", composite++ & 0xF);
    } else {
      // Field position 10 gives X0B, as the extension counts from 1 in hexadecimal.
      std::snprintf(ext, sizeof ext, "X%02X", (s.fields[0] + 1) & 0xFF);
    }
    const std::string x_path = JoinPath(dir, stem + "." + ext);
    DbHeaderSpec x_header;
    x_header.level = layout.level;
    x_header.file_type = named
        ? (s.maintained ? kFileTypeCompositeMaintained : kFileTypeComposite)
        : (s.maintained ? kFileTypeSecondaryMaintained : kFileTypeSecondary);
    x_header.block_size = layout.block_size;
    x_header.fields = x_fields;
    // All fields but the block number form the key of the index file.
    x_header.key_fields = static_cast<std::uint16_t>(x_fields.size() - 1);
    x_header.file_name = BaseName(x_path);
    x_header.field_numbers = numbers;
    x_header.label = named ? (s.name.empty() ? "index" : s.name) : "";
    x_header.indexed_field = static_cast<std::uint8_t>(s.fields[0] + 1);
    x_header.update_time = header.update_time;
    x_header.sort_order = layout.sort_order;
    x_header.sort_order_id = layout.sort_order_id;
    x_header.code_page = layout.code_page;
    // The entries: the indexed fields (upper-cased where the index ignores
    // case), the primary key and the record's block, in key order.
    std::vector<FieldAt> x_key;
    std::uint32_t x_size = 0;
    // The block number is left out, so it takes no part in the sort.
    for (std::size_t i = 0; i + 1 < x_fields.size(); ++i) {
      x_key.push_back({x_size, x_fields[i].size, x_fields[i].type == kTypeAlpha});
      x_size += x_fields[i].size;
    }
    const std::uint32_t entry_size = x_size + 2;
    std::vector<std::pair<std::string, Bytes>> entries;
    // An index that is not maintained gets no entries: its file is a header without blocks.
    for (std::size_t r = 0; r < records.size() && s.maintained; ++r) {
      Bytes entry(entry_size);
      std::uint32_t at = 0;
      for (std::size_t i = 0; i < s.fields.size(); ++i) {
        const std::uint16_t field = s.fields[i];
        std::uint32_t from = 0;
        for (std::uint16_t k = 0; k < field; ++k) from += fields[k].size;
        std::memcpy(entry.data() + at, records[r].data() + from, fields[field].size);
        if (s.ignores_case && fields[field].type == kTypeAlpha) {
          const collation::Collation& cases = order != nullptr ? *order : collation::ByteOrder();
          for (std::uint32_t b = 0; b < fields[field].size; ++b) {
            // Changes the entry's copy only; the record and the primary key copied next keep their
            // case.
            entry[at + b] = cases.Upper(entry[at + b]);
          }
        }
        at += fields[field].size;
      }
      std::memcpy(entry.data() + at, records[r].data(), key_size);
      // Stored like any short value, with the sign bit flipped: block 3 is 80 03.
      PutShortValue(entry.data() + x_size, static_cast<std::int16_t>(record_block[r]));
      entries.emplace_back(SortKey(order, x_key, entry.data()), std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::uint32_t per_block = (layout.block_size - kBlockHeaderSize) / entry_size;
    // Rounds up: 250 entries at 100 a block take three blocks, the last with 50.
    const std::size_t x_blocks = (entries.size() + per_block - 1) / per_block;
    if (x_blocks > kMaxBlocks) return Invalid("too many index blocks");
    x_header.record_count = static_cast<std::uint32_t>(entries.size());
    // Index blocks lie in file order without gaps, so the last block's number is also their count,
    // and 0 when there are no entries.
    x_header.used_blocks = x_header.file_blocks = x_header.last_block =
        static_cast<std::uint16_t>(x_blocks);
    x_header.first_block = x_blocks != 0 ? 1 : 0;
    TS_ASSIGN_OR_RETURN(Bytes x, BuildDbHeader(x_header));
    const std::size_t x_header_size = x.size();
    x.resize(x_header_size + x_blocks * layout.block_size, 0);
    for (std::size_t b = 0; b < x_blocks; ++b) {
      std::uint8_t* block = x.data() + x_header_size + b * layout.block_size;
      const std::size_t first = b * per_block;
      const std::size_t n = std::min<std::size_t>(per_block, entries.size() - first);
      // b counts from 0 and block numbers from 1, so the next block is b + 2 and the previous one
      // b, which is 0 for the first.
      PutBlockHead(block, b + 1 < x_blocks ? static_cast<std::uint16_t>(b + 2) : 0,
                   static_cast<std::uint16_t>(b), static_cast<std::uint32_t>(n),
                   static_cast<std::uint16_t>(entry_size));
      for (std::size_t e = 0; e < n; ++e) {
        std::memcpy(block + kBlockHeaderSize + e * entry_size, entries[first + e].second.data(),
                    entry_size);
      }
    }
    TS_RETURN_IF_ERROR(stage(x_path, x).status());
  }
  // Files of an earlier family that are not replaced would be taken for
  // companions of the new one.
  auto existing = engine::FamilyFiles(env, path);
  // If the family cannot be listed, the write goes on and no older file is removed.
  if (existing.IsOk()) {
    for (const std::string& file : existing.Value()) {
      if (std::find(staged.begin(), staged.end(), file) == staged.end()) {
        commit.RemoveWithCommit(file);
      }
    }
  }
  // The new table is ours from the moment it is in place.
  TS_RETURN_IF_ERROR(db_file->TryLock(LockMode::kExclusive));
  // The lock is taken before this, so the table does not appear under its name unlocked.
  TS_RETURN_IF_ERROR(commit.Commit());

  // The indexes come from the engine's rebuild of the chain, a commit of its
  // own: should it fail, the new table waits for a reindex.
  LockedTable table;
  table.path = path;
  table.driver = &TheDriver();
  // Takes the file already open and locked, so the rebuild works under the lock taken before the
  // commit.
  table.file = commit.TakeFile(path);
  // The description is read back from the written file, not derived from `layout`, so a header the
  // driver cannot read fails here.
  TS_ASSIGN_OR_RETURN(table.description, TheDriver().Probe(*table.file));
  return engine::RegenerateIndexes(env, table);
}

}  // namespace engine::paradox
