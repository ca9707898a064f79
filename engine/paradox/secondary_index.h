// Secondary indexes of a Paradox table: the data file .Xnn/.XGn and its
// tree .Ynn/.YGn. Layouts in px_format.h and docs/formats/paradox-secondary.md.
//
// A maintained index (keyed tables only) holds in each .Xnn record the
// indexed fields, the primary key fields and a hint: the .DB block that
// holds the record. An index that is not maintained holds the indexed
// fields, the record's number in table order (from 1), its block's number
// in the file (from 1) and its byte offset from the block's first record.
// The .Xnn is keyed on everything but the last field, its blocks chained in
// that order, and the .Ynn is the tree over its blocks, built like a .PX.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/env.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/db_table.h"
#include "engine/paradox/index_tree.h"
#include "engine/paradox/key_order.h"
#include "engine/storage/early_sync.h"
#include "engine/storage/sort_runs.h"
#include "engine/base/status.h"

namespace engine::paradox {

// Whether an index keeps its alpha fields as the records hold them or
// upper-cased (an index that ignores case). No header byte is known to say
// so: a single-field .Xnn named after its field is case-sensitive, and for
// the others the entries decide (order_evidence.h).
enum class IndexCase { kSensitive, kIgnored, kUnknown };

struct SecondaryIndex {
  std::string x_path;
  std::string y_path;                 // "" when the family has no tree file
  std::vector<std::uint8_t> x_header; // whole header
  BlockFileHeader x;
  std::vector<std::uint8_t> y_header; // whole header; empty when unusable
  BlockFileHeader y;
  bool maintained = false;            // file type 5 or 8
  bool composite = false;             // .XGn
  std::string name;                   // index name, or the indexed field's name
  std::vector<std::uint16_t> fields;  // 0-based .DB field of each indexed field
  std::uint32_t indexed_size = 0;     // bytes of the indexed fields
  std::uint32_t key_size = 0;         // bytes of the .Xnn key (all but the hint)
  std::uint32_t hint_offset = 0;      // maintained: where the hint lies
  bool keyed_layout = false;          // maintained: indexed fields + primary key + hint
  std::uint8_t sort_order_id = 0;     // the .Xnn header's
  std::string sort_order;             // the .Xnn header's sort order name
  // The collation the sort order names (nullptr: no model), and the one
  // the index is kept in: the same, or byte order where the table's own
  // files show that (order_evidence.h).
  const collation::Collation* model = nullptr;
  KeyOrder order;                     // of the .Xnn key
  IndexCase index_case = IndexCase::kSensitive;
  // Upper-cases an alpha value as the table's code page does.
  const collation::Collation* case_map = nullptr;

  // The alpha fields among the indexed ones.
  bool IndexesAlpha() const;
};

// Reads and checks the .Xnn (and .Ynn, when `y_path` is not empty) of
// `table`. Failure: kCorruptIndex naming the file and the offset when the
// header does not describe an index of this table (field list, field
// numbers, record size); the .Ynn header may be unusable (y_header empty),
// as it is rebuilt from the .Xnn.
Result<SecondaryIndex> LoadSecondary(File& x_file, const std::string& x_path, File* y_file,
                                     const std::string& y_path, const DbTable& table);

// The .Xnn key (indexed fields, then the primary key) of data record
// `record`; an index that ignores case holds its indexed alpha fields
// upper-cased. REQUIRES: index.keyed_layout; `out` holds index.key_size
// bytes.
void MakeIndexKey(const SecondaryIndex& index, const DbTable& table, const std::uint8_t* record,
                  std::uint8_t* out);

// True when the indexed alpha fields of data record `record` change when
// upper-cased by the index's code page.
bool UpperCaseChanges(const SecondaryIndex& index, const DbTable& table,
                      const std::uint8_t* record);

// True when an indexed alpha field of the .Xnn record `entry` holds a
// letter that upper-casing changes.
bool EntryHoldsLowerCase(const SecondaryIndex& index, const std::uint8_t* entry);

// Where a data record lies: its .DB block, its slot in the block (from 0)
// and its number in table order (from 1).
struct RecordPlace {
  std::uint16_t block = 0;
  std::uint32_t slot = 0;
  std::uint64_t number = 0;
};

// The .Xnn record of data record `record`, which lies at `place`.
// REQUIRES: `out` holds index.x.record_size bytes.
void MakeIndexRecord(const SecondaryIndex& index, const DbTable& table,
                     const std::uint8_t* record, const RecordPlace& place, std::uint8_t* out);

// Collects the .Xnn records of a table and writes the sorted .Xnn
// and its .Ynn. The records are sorted in runs of at most `memory` bytes;
// when there is more than one run, the runs go to a scratch file in
// `scratch_dir` (engine/storage/sort_runs.h) and are merged as the .Xnn is
// written, so memory stays the same whatever the size of the table.
class SecondaryBuilder {
 public:
  SecondaryBuilder(const SecondaryIndex& index, const DbTable& table, Env& env,
                   std::string scratch_dir, std::size_t memory);
  ~SecondaryBuilder();
  // The .Xnn record of data record `record`, which lies at `place`.
  Status Add(const std::uint8_t* record, const RecordPlace& place);
  // Sorts the records and writes both files (headers included).
  // kUnsupportedSortOrder when two records differ in a field whose order is
  // not modelled (key_order.h), or when the index's case is unknown and it
  // matters; kKeyOrderViolated when two share a key.
  // When the records fitted one run, these come before anything is
  // written; otherwise what was written is to be discarded. REQUIRES:
  // called once, after the last Add.
  Status Write(File& x_out, File& y_out);
  // The runs written to the scratch file (0: the records fitted memory).
  std::size_t SpilledRuns() const { return spilled_runs_; }

 private:
  // The order of the records held, by their keys.
  std::vector<std::uint32_t> SortedOrder() const;
  Status Spill();
  // Ok when record `b` may follow record `a` in the index; both begin
  // with their sort keys when the order needs them.
  Status CheckPair(const std::uint8_t* a, const std::uint8_t* b) const;
  // What a sort record holds before the .Xnn record: its sort key.
  std::uint32_t Prefix() const { return sort_key_size_; }

  const SecondaryIndex& index_;
  std::uint32_t sort_key_size_;  // 0: the records sort by their own bytes
  std::uint32_t item_size_;      // sort key and .Xnn record
  bool case_matters_ = false;    // records whose alpha fields upper-case differently
  bool modelled_;                // every field's order is known
  const DbTable& table_;
  Env& env_;
  std::string scratch_dir_;
  std::size_t memory_;
  std::size_t run_records_;  // records a run holds
  std::vector<std::uint8_t> records_;
  std::unique_ptr<SortRuns> runs_;
  std::size_t spilled_runs_ = 0;
};

// An order-independent digest of a set of .Xnn keys: the count and two
// sums of 64-bit hashes. Equal digests of the keys an index holds and of
// the keys the table's records make show, short of a deliberate
// collision, that the index holds exactly the table's records.
class KeyDigest {
 public:
  void Add(const std::uint8_t* key, std::uint32_t size);
  bool operator==(const KeyDigest&) const = default;

 private:
  std::uint64_t count_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

// Where the primary keys of a packed table lie, for a chain whose keys
// ascend strictly byte by byte. A key lies in the last new block whose
// first key is not above it; a key whose old block is known (an index's
// hint) is placed from that block's range without a search.
// Memory: one key per new block, two per old block.
class PackedKeys {
 public:
  PackedKeys(std::uint32_t key_size, std::uint16_t old_file_blocks, std::uint16_t new_blocks);
  // The first key of new block `new_block` (from 1).
  void SetNewFirstKey(std::uint16_t new_block, const std::uint8_t* key);
  // Old block `old_block`'s first and last key, and the new block its
  // first record goes to.
  void SetOldBlock(std::uint16_t old_block, const std::uint8_t* first_key,
                   const std::uint8_t* last_key, std::uint16_t new_block);
  // The new block of `key`; 0 when it lies before the first block.
  std::uint16_t BlockOf(const std::uint8_t* key) const;
  // The same, looking first in the old block `old_hint`.
  std::uint16_t BlockOf(const std::uint8_t* key, std::uint16_t old_hint) const;

 private:
  const std::uint8_t* NewFirstKey(std::size_t block) const {
    return new_keys_.data() + (block - 1) * key_size_;
  }
  std::uint32_t key_size_;
  std::vector<std::uint64_t> prefixes_;  // of new blocks' first keys, big-endian
  std::vector<std::uint8_t> new_keys_;
  // Per old block: its first and last key, and the new block of its first
  // record (0: the block held no records).
  std::vector<std::uint8_t> old_keys_;
  std::vector<std::uint16_t> old_to_new_;
};

// Where the records of `chain` go when a pack copies them in chain order
// into full blocks from block 1: read from `file` front to back in large
// reads, whatever the chain's order, so that it can be made beside the
// pack itself. The answers hold only when the chain's keys ascend strictly
// byte by byte, which the caller checks.
Result<PackedKeys> MapPackedKeys(File& file, const DbTable& table, const Chain& chain);

// Where each primary key of the packed table lies: an open-addressing
// table of (64-bit hash of the key, block), 16 bytes a slot, two slots a
// key. Keys in different blocks that share a hash are settled by reading
// the candidate blocks.
class KeyBlockMap {
 public:
  // REQUIRES: called before the first Add, with the number of keys to come.
  void Reserve(std::uint64_t keys);
  void Add(const std::uint8_t* key, std::uint32_t key_size, std::uint16_t block);
  // The block of `key` in `file` (blocks laid out by `header`, primary key
  // first in each record); 0 when the table does not hold the key.
  Result<std::uint16_t> Find(const std::uint8_t* key, std::uint32_t key_size, File& file,
                             const BlockFileHeader& header) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;    // 0: empty
    std::uint16_t block = 0;   // kShared: several blocks, see shared_
  };
  static constexpr std::uint16_t kShared = 0;
  std::size_t Home(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & mask_; }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint16_t>> shared_;  // sorted by hash on use
};

// The .Xnn's hints rewritten for the packed table: the .Xnn blocks are
// refilled in chain order with each hint looked up in `blocks`, and the
// .Ynn is built over them. kCorruptIndex (nothing to commit) when an .Xnn
// record names a key the table does not hold or the counts differ.
Status RewriteHints(File& x_in, const SecondaryIndex& index, const DbTable& table,
                    const KeyBlockMap& blocks, File& packed_db, const BlockFileHeader& packed,
                    File& x_out, File& y_out, const EngineOptions& options);

// The pack's usual way with an index whose order it does not change: the
// old .Xnn streams in chain order into refilled blocks, each hint looked
// up in `blocks`, and the .Ynn is built over them; the .Xnn is synced
// behind the writer through `sync` when it is large. True when the index
// streamed whole in strictly ascending order wherever the order is known,
// every key placed; `*index_keys` is then the digest of its keys, which
// must equal the digest of the keys the table's records make for the
// index to be kept (it then holds exactly the table's records). False
// when it does not, or the old .Xnn cannot be read: what was written to
// `x_out` and `y_out` is then to be discarded.
Result<bool> StreamHints(File& x_in, const SecondaryIndex& index, const DbTable& table,
                         const PackedKeys& blocks, File& x_out, File& y_out,
                         KeyDigest* index_keys, const EngineOptions& options,
                         EarlySync* sync = nullptr);

// Updates the counts, block numbers and flags of a block file header for
// `records` records in `blocks` full blocks from block 1.
void SetBlockCounts(std::vector<std::uint8_t>* header, std::uint32_t records,
                    std::uint16_t blocks);
// The same for an index header, with its tree's shape.
void SetTreeShape(std::vector<std::uint8_t>* header, const IndexTreeShape& shape);

// A fresh .PX / .Ynn header for a tree over `fields` of `table`'s records,
// when the family has none that can be reused.
std::vector<std::uint8_t> MakeTreeHeader(const DbTable& table, std::uint8_t file_type,
                                         const std::vector<std::pair<std::uint8_t, std::uint8_t>>& fields,
                                         std::uint16_t key_size, const std::string& file_name);

// True when `header` (a .PX / .Ynn) describes a tree of `file_type` with
// the given field list and block size; such a header is kept on a rebuild.
bool TreeHeaderFits(const std::vector<std::uint8_t>& header, std::uint8_t file_type,
                    const std::vector<std::pair<std::uint8_t, std::uint8_t>>& fields,
                    std::uint16_t key_size);

// The field list (type byte, size byte) of the .Xnn key of `index`.
std::vector<std::pair<std::uint8_t, std::uint8_t>> IndexKeyFields(const SecondaryIndex& index);

}  // namespace engine::paradox
