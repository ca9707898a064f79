// CheckTable for Paradox families: the table's block chain, its key order,
// the .PX against the chain, and each maintained secondary index against
// the data (its records, their order and hints) and its tree. Reads only.
#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/byte_order.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/db_table.h"
#include "engine/paradox/index_files.h"
#include "engine/paradox/index_tree.h"
#include "engine/paradox/order_evidence.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/px_format.h"
#include "engine/paradox/secondary_index.h"
#include "engine/storage/sort_runs.h"

namespace engine::paradox {
namespace {

std::string N(std::uint64_t v) { return std::to_string(v); }

// Faults of one kind beyond this many are counted, not listed.
constexpr std::size_t kListedFaults = 20;

struct Findings {
  std::vector<std::string>* lines;
  bool table_fault = false;
  bool index_fault = false;

  void Table(const std::string& line) {
    table_fault = true;
    lines->push_back(line);
  }
  void Index(const std::string& line) {
    index_fault = true;
    lines->push_back(line);
  }
  // Worth telling, but no fault: an index that is not maintained goes out
  // of date with every change, and is rebuilt when next used.
  void Note(const std::string& line) { lines->push_back(line); }
};

std::uint64_t Hash(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

// The chain of a block file with the first and last key of each block.
struct KeyedChain {
  Chain chain;
  std::vector<std::uint8_t> first_keys;  // key_size bytes per block
  std::vector<std::uint8_t> last_keys;
};

// Reads the records of a chain in order, keeping each block's first and
// last key and reporting keys that do not ascend under `order`, which
// `order_name` names. `visit` sees each record.
template <typename Visit>
Status ScanChain(File& file, const std::string& path, const BlockFileHeader& header,
                 const Chain& chain, const KeyOrder& order, const std::string& order_name,
                 std::uint32_t key_size, KeyedChain* out, Findings* findings, bool report_order,
                 Visit visit) {
  out->chain = chain;
  out->first_keys.assign(chain.blocks.size() * key_size, 0);
  out->last_keys.assign(chain.blocks.size() * key_size, 0);
  std::vector<std::uint8_t> block(header.block_size);
  std::vector<std::uint8_t> previous(key_size);
  std::uint64_t seen = 0;
  std::size_t breaks = 0;
  for (std::size_t b = 0; b < chain.blocks.size(); ++b) {
    TS_RETURN_IF_ERROR(ReadBlock(file, header, chain.blocks[b], block.data()));
    for (std::uint32_t r = 0; r < chain.counts[b]; ++r) {
      const std::size_t at = kBlockHeaderSize + static_cast<std::size_t>(r) * header.record_size;
      const std::uint8_t* record = block.data() + at;
      if (key_size != 0) {
        if (seen != 0 && report_order) {
          const KeyCompare c = order.Compare(previous.data(), record);
          if (c == KeyCompare::kGreater || c == KeyCompare::kEqual) {
            if (++breaks <= kListedFaults) {
              findings->Index(path + ", offset " + N(header.BlockOffset(chain.blocks[b]) + at) +
                              ": record " + N(seen + 1) + " is not above the record before it "
                              "in key order under " + order_name);
            }
          }
        }
        std::memcpy(previous.data(), record, key_size);
        if (r == 0) std::memcpy(out->first_keys.data() + b * key_size, record, key_size);
        std::memcpy(out->last_keys.data() + b * key_size, record, key_size);
      }
      visit(record, chain.blocks[b]);
      ++seen;
    }
  }
  if (breaks > kListedFaults) {
    findings->Index(path + ": " + N(breaks) + " records in all are out of key order under " +
                    order_name);
  }
  return Status::Ok();
}

// Compares the tree in `tree_path` with the chain it indexes.
void CheckTree(Env& env, const std::string& tree_path, std::uint8_t tree_type,
               const std::vector<std::pair<std::uint8_t, std::uint8_t>>& fields,
               const KeyOrder& order, const KeyedChain& data, Findings* findings) {
  const std::uint32_t key_size = order.Size();
  auto file = env.Open(tree_path, OpenMode::kRead);
  if (!file.IsOk()) return findings->Index(file.status().Message());
  auto size = file.Value()->Size();
  if (!size.IsOk()) return findings->Index(size.status().Message());
  std::vector<std::uint8_t> fixed(std::min<std::uint64_t>(size.Value(), kFixedPartSize));
  Status read = ReadExactly(*file.Value(), 0, fixed.data(), fixed.size(), "the index header");
  if (!read.IsOk()) return findings->Index(read.Message());
  auto header = ParseBlockFileHeader(tree_path, fixed.data(), fixed.size(), size.Value());
  if (!header.IsOk()) return findings->Index(header.status().Message());
  std::vector<std::uint8_t> bytes(header->header_size);
  read = ReadExactly(*file.Value(), 0, bytes.data(), bytes.size(), "the index header");
  if (!read.IsOk()) return findings->Index(read.Message());
  if (!TreeHeaderFits(bytes, tree_type, fields, static_cast<std::uint16_t>(key_size))) {
    return findings->Index(tree_path + ": the header does not describe this key (file type, "
                           "entry size or field list)");
  }
  struct Entry {
    std::uint16_t block;
    std::uint16_t count;
    std::vector<std::uint8_t> key;
  };
  std::vector<Entry> entries;
  Status walked = WalkIndexTree(
      *file.Value(), tree_path, header.Value(), IndexRoot(bytes.data()), IndexLevels(bytes.data()),
      order, [&](const std::uint8_t* key, std::uint16_t block, std::uint16_t count) {
        if (entries.size() > data.chain.blocks.size()) {
          return Status::Error(kCorruptIndex, tree_path + ": more entries than data blocks");
        }
        entries.push_back({block, count, std::vector<std::uint8_t>(key, key + key_size)});
        return Status::Ok();
      });
  if (!walked.IsOk()) return findings->Index(walked.Message());
  if (data.chain.records == 0) {
    if (!entries.empty()) findings->Index(tree_path + ": entries for a table without records");
    return;
  }
  if (entries.size() != data.chain.blocks.size()) {
    return findings->Index(tree_path + ": the index lists " + N(entries.size()) +
                           " data blocks, the chain has " + N(data.chain.blocks.size()));
  }
  std::size_t faults = 0;
  for (std::size_t i = 0; i < entries.size() && faults < kListedFaults; ++i) {
    const Entry& e = entries[i];
    const std::uint16_t block = data.chain.blocks[i];
    const std::uint8_t* first = data.first_keys.data() + i * key_size;
    std::string fault;
    if (e.block != block) {
      fault = "points to block " + N(e.block) + ", the chain has block " + N(block) + " there";
    } else if (e.count != data.chain.counts[i]) {
      fault = "counts " + N(e.count) + " records, block " + N(block) + " holds " +
              N(data.chain.counts[i]);
    } else if (order.Compare(e.key.data(), first) == KeyCompare::kGreater) {
      fault = "has a key above the first key of block " + N(block);
    } else if (i > 0) {
      const KeyCompare c = order.Compare(e.key.data(), data.last_keys.data() + (i - 1) * key_size);
      if (c == KeyCompare::kLess || c == KeyCompare::kEqual) {
        fault = "has a key not above the last key of block " + N(data.chain.blocks[i - 1]);
      }
    }
    if (!fault.empty()) {
      ++faults;
      findings->Index(tree_path + ": entry " + N(i + 1) + " " + fault);
    }
  }
}

// Record hashes, sorted in bounded memory.
class HashSorter {
 public:
  // `memory`: this sorter's share of the sort memory; `expected`: about how
  // many hashes will come.
  HashSorter(Env& env, const std::string& scratch_dir, std::size_t memory, std::uint64_t expected)
      : sorter_(env, scratch_dir, sizeof(std::uint64_t),
                [](const std::uint8_t* a, const std::uint8_t* b) { return Get(a) < Get(b); },
                memory) {
    sorter_.Reserve(expected);
  }
  Status Add(std::uint64_t hash) {
    std::uint8_t bytes[sizeof hash];
    std::memcpy(bytes, &hash, sizeof hash);
    return sorter_.Add(bytes);
  }
  Status Finish() { return sorter_.Finish(); }
  // The next hash in ascending order; false after the last.
  Result<bool> Next(std::uint64_t* hash) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* bytes, sorter_.Next());
    if (bytes == nullptr) return false;
    *hash = Get(bytes);
    return true;
  }

 private:
  static std::uint64_t Get(const std::uint8_t* bytes) {
    std::uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  RecordSorter sorter_;
};

// How many hashes of each sorted sequence the other lacks, as multisets.
struct HashDifference {
  std::uint64_t only_in_first = 0;
  std::uint64_t only_in_second = 0;
};

Result<HashDifference> Difference(HashSorter& first, HashSorter& second) {
  HashDifference difference;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  TS_ASSIGN_OR_RETURN(bool has_a, first.Next(&a));
  TS_ASSIGN_OR_RETURN(bool has_b, second.Next(&b));
  while (has_a || has_b) {
    if (has_a && (!has_b || a < b)) {
      ++difference.only_in_first;
      TS_ASSIGN_OR_RETURN(has_a, first.Next(&a));
    } else if (has_b && (!has_a || b < a)) {
      ++difference.only_in_second;
      TS_ASSIGN_OR_RETURN(has_b, second.Next(&b));
    } else {
      TS_ASSIGN_OR_RETURN(has_a, first.Next(&a));
      TS_ASSIGN_OR_RETURN(has_b, second.Next(&b));
    }
  }
  return difference;
}

// An index that may ignore case, which neither its header nor its entries
// settled (order_evidence.h): it is compared both ways.
bool MayIgnoreCase(const SecondaryIndex& index) {
  return index.keyed_layout && index.index_case == IndexCase::kUnknown;
}

// The hash of an index key with its indexed alpha fields upper-cased by
// the index's code page.
std::uint64_t UpperKeyHash(const SecondaryIndex& index, const std::uint8_t* key,
                           std::vector<std::uint8_t>& scratch) {
  scratch.assign(key, key + index.key_size);
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    const KeyField& field = index.order.Fields()[i];
    if (field.type != kTypeAlpha) continue;
    for (std::uint32_t b = 0; b < field.size; ++b) {
      std::uint8_t& c = scratch[field.offset + b];
      c = index.case_map->Upper(c);
    }
  }
  return Hash(scratch.data(), scratch.size());
}

std::string OrderName(const SecondaryIndex& index) {
  return DescribeOrder(index.order.Alpha(), index.sort_order, index.sort_order_id);
}

struct SecondaryCheck {
  std::unique_ptr<File> x_file;
  SecondaryIndex index;
  std::unique_ptr<HashSorter> expected;  // hashes of the records the data asks for
  // Maintained indexes: the same without the hint, and for one that may
  // ignore case, with its alpha fields upper-cased.
  std::unique_ptr<HashSorter> expected_keys;
  std::unique_ptr<HashSorter> expected_upper;
  bool may_ignore_case = false;  // MayIgnoreCase(index)
  std::vector<std::uint8_t> record;
};

// A fault of the index is a finding; the status is an error only when the
// check itself could not sort what it compares.
Status CheckSecondary(Env& env, const DbTable& table, const std::string& scratch_dir,
                      std::size_t memory, SecondaryCheck& s, Findings* findings) {
  const SecondaryIndex& index = s.index;
  auto chain = WalkChain(*s.x_file, index.x_path, index.x);
  if (!chain.IsOk()) {
    findings->Index(chain.status().Message());
    return Status::Ok();
  }
  const bool maintained = index.keyed_layout;
  if (maintained && chain->records != table.blocks.record_count) {
    findings->Index(index.x_path + ": the index holds " + N(chain->records) +
                    " records, the table " + N(table.blocks.record_count));
  }
  HashSorter actual(env, scratch_dir, memory, chain->records);
  HashSorter actual_keys(env, scratch_dir, memory, maintained ? chain->records : 0);
  const bool may_ignore_case = s.may_ignore_case;
  HashSorter actual_upper(env, scratch_dir, memory, may_ignore_case ? chain->records : 0);
  std::vector<std::uint8_t> upper;
  Status sorted = Status::Ok();
  KeyedChain keyed;
  Status scanned = ScanChain(*s.x_file, index.x_path, index.x, chain.Value(), index.order,
                             OrderName(index), index.key_size, &keyed, findings, true,
                             [&](const std::uint8_t* record, std::uint16_t) {
                               if (sorted.IsOk()) {
                                 sorted = actual.Add(Hash(record, index.x.record_size));
                               }
                               if (maintained && sorted.IsOk()) {
                                 sorted = actual_keys.Add(Hash(record, index.key_size));
                               }
                               if (may_ignore_case && sorted.IsOk()) {
                                 sorted = actual_upper.Add(UpperKeyHash(index, record, upper));
                               }
                             });
  TS_RETURN_IF_ERROR(sorted);
  if (!scanned.IsOk()) {
    findings->Index(scanned.Message());
    return Status::Ok();
  }
  TS_RETURN_IF_ERROR(actual.Finish());
  TS_RETURN_IF_ERROR(s.expected->Finish());
  TS_ASSIGN_OR_RETURN(const HashDifference difference, Difference(*s.expected, actual));
  if (maintained) {
    // A hint naming another block than its record's is no fault: the
    // owning program falls back to the primary key, and real files hold
    // many such hints. Fields that match no record are.
    TS_RETURN_IF_ERROR(actual_keys.Finish());
    TS_RETURN_IF_ERROR(s.expected_keys->Finish());
    TS_ASSIGN_OR_RETURN(const HashDifference keys, Difference(*s.expected_keys, actual_keys));
    HashDifference upper_keys = keys;
    if (may_ignore_case) {
      TS_RETURN_IF_ERROR(actual_upper.Finish());
      TS_RETURN_IF_ERROR(s.expected_upper->Finish());
      TS_ASSIGN_OR_RETURN(upper_keys, Difference(*s.expected_upper, actual_upper));
    }
    const bool keys_differ = keys.only_in_first != 0 || keys.only_in_second != 0;
    if (keys_differ && upper_keys.only_in_first == 0 && upper_keys.only_in_second == 0) {
      findings->Note(index.x_path + ": the index ignores case: its alpha fields hold the "
                     "records' values upper-cased");
    } else if (keys_differ) {
      findings->Index(index.x_path + ": " + N(keys.only_in_first) +
                      " records of the table have no matching index record, and " +
                      N(keys.only_in_second) + " index records match no record");
    } else if (difference.only_in_second != 0) {
      findings->Note(index.x_path + ": " + N(difference.only_in_second) +
                     " hints name another block than their record's; the owning program "
                     "finds such records by their key, and a pack or reindex rewrites them");
    }
  } else if (difference.only_in_first != 0 || difference.only_in_second != 0) {
    findings->Note(index.x_path + ": out of date, as an index that is not maintained may be: " +
                   N(difference.only_in_first) + " records of the table have no matching "
                   "entry (fields, record number, block, place) and " +
                   N(difference.only_in_second) + " entries match no record; a reindex or a "
                   "pack rebuilds it");
  }
  if (index.y_path.empty() || env.Kind(index.y_path) == FileKind::kMissing) {
    findings->Index(index.x_path + ": the index has no tree file " + BaseName(index.y_path));
    return Status::Ok();
  }
  CheckTree(env, index.y_path,
            index.composite ? kFileTypeCompositeTree : kFileTypeSecondaryTree,
            IndexKeyFields(index), index.order, keyed, findings);
  return Status::Ok();
}

}  // namespace

Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* lines) {
  std::vector<std::string> local;
  Findings findings{lines != nullptr ? lines : &local};
  auto loaded = LoadDbTable(*table.file, table.path);
  if (!loaded.IsOk()) {
    findings.lines->push_back(loaded.status().Message());
    return loaded.status();
  }
  DbTable& db = loaded.Value();
  if (db.description.encrypted) {
    Status refused = Status::Corrupt(kEncryptedTable, table.path, kEncryption1Offset,
                                     "the table is encrypted; its blocks cannot be checked");
    findings.lines->push_back(refused.Message());
    return refused;
  }
  auto chain = WalkChain(*table.file, table.path, db.blocks);
  if (!chain.IsOk()) {
    findings.lines->push_back(chain.status().Message());
    return chain.status();
  }
  auto files = FindIndexFiles(env, table.path);
  if (!files.IsOk()) {
    findings.lines->push_back(files.status().Message());
    return files.status();
  }

  // The hashes a secondary index is compared by are sorted in bounded
  // memory, past it through a scratch file.
  const std::string scratch_dir = ScratchDirForReading(env, DirName(table.path));
  std::vector<SecondaryCheck> secondaries;
  for (const auto& pair : files->secondaries) {
    SecondaryCheck s;
    auto x = env.Open(pair.x, OpenMode::kRead);
    if (!x.IsOk()) {
      findings.Index(x.status().Message());
      continue;
    }
    s.x_file = std::move(x).Value();
    auto index = LoadSecondary(*s.x_file, pair.x, nullptr, pair.y, db);
    if (!index.IsOk()) {
      findings.Index(index.status().Message());
      continue;
    }
    s.index = std::move(index).Value();
    s.record.resize(s.index.x.record_size);
    secondaries.push_back(std::move(s));
  }
  // The orders the family's own files show, and whether indexes that may
  // ignore case do.
  std::vector<IndexInFamily> family;
  for (auto& s : secondaries) family.push_back({s.x_file.get(), &s.index});
  auto settled = SettleOrders(*table.file, &db, chain.Value(), family, table.options);
  if (!settled.IsOk()) {
    findings.lines->push_back(settled.status().Message());
    return settled.status();
  }
  for (const std::string& note : settled->notes) findings.Note(note);

  // Each index's hashes of the data, and the index's own of the one being
  // compared, with and without the hints and upper-cased, share the memory
  // of one sort.
  const std::size_t memory =
      std::max<std::size_t>(1, table.options.sort_memory / (3 * (secondaries.size() + 1)));
  for (auto& s : secondaries) {
    s.expected = std::make_unique<HashSorter>(env, scratch_dir, memory, db.blocks.record_count);
    s.expected_keys = std::make_unique<HashSorter>(
        env, scratch_dir, memory, s.index.keyed_layout ? db.blocks.record_count : 0);
    s.may_ignore_case = MayIgnoreCase(s.index);
    s.expected_upper = std::make_unique<HashSorter>(
        env, scratch_dir, memory, s.may_ignore_case ? db.blocks.record_count : 0);
  }
  for (const std::string& orphan : files->orphan_trees) {
    findings.Index(orphan + ": an index tree without its index data file");
  }

  KeyedChain data;
  Status sorted = Status::Ok();
  RecordPlace place;
  std::vector<std::uint8_t> upper;
  Status scanned = ScanChain(
      *table.file, table.path, db.blocks, chain.Value(), db.key_order,
      DescribeOrder(db.key_order.Alpha(), db.sort_order_name, db.sort_order_id),
      db.Keyed() ? db.key_size : 0, &data, &findings, true, [&](const std::uint8_t* record, std::uint16_t block) {
        place.slot = place.number != 0 && place.block == block ? place.slot + 1 : 0;
        place.block = block;
        ++place.number;
        for (auto& s : secondaries) {
          if (!sorted.IsOk()) continue;
          MakeIndexRecord(s.index, db, record, place, s.record.data());
          sorted = s.expected->Add(Hash(s.record.data(), s.record.size()));
          if (sorted.IsOk() && s.index.keyed_layout) {
            sorted = s.expected_keys->Add(Hash(s.record.data(), s.index.key_size));
          }
          if (sorted.IsOk() && s.may_ignore_case) {
            sorted = s.expected_upper->Add(UpperKeyHash(s.index, s.record.data(), upper));
          }
        }
      });
  if (!sorted.IsOk()) {
    findings.lines->push_back(sorted.Message());
    return sorted;
  }
  if (!scanned.IsOk()) {
    findings.Table(scanned.Message());
  } else {
    if (db.Keyed() && chain->records != 0) {
      for (std::size_t b = 0; b < chain->blocks.size(); ++b) {
        if (chain->counts[b] == 0) {
          findings.Table(table.path + ", offset " + N(db.blocks.BlockOffset(chain->blocks[b])) +
                         ": block " + N(chain->blocks[b]) + " is in the chain but empty");
        }
      }
    }
    if (db.Keyed()) {
      if (files->px.empty()) {
        findings.Index(table.path + ": the keyed table has no primary index (.PX)");
      } else {
        CheckTree(env, files->px, kFileTypePrimaryIndex, PrimaryKeyFields(db), db.key_order, data,
                  &findings);
      }
    }
    for (auto& s : secondaries) {
      const Status checked = CheckSecondary(env, db, scratch_dir, memory, s, &findings);
      if (!checked.IsOk()) {
        findings.lines->push_back(checked.Message());
        return checked;
      }
    }
  }

  if (findings.table_fault) {
    return Status::Error(kCorruptFile, table.path + ": " + N(findings.lines->size()) + " faults");
  }
  if (findings.index_fault) {
    return Status::Error(kCorruptIndex, table.path + ": " + N(findings.lines->size()) + " faults");
  }
  return Status::Ok();
}

}  // namespace engine::paradox
