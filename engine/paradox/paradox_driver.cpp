// The Paradox driver's maintenance operations (contracts in engine/table_ops.h).
//
// Pack: the records are copied block by block in chain order into new,
// full blocks; the free blocks drop out. Its .PX is built in the same pass
// from each new block's first key; a secondary index keeps its order (its
// key does not involve block numbers), so once it is shown to hold the
// table's records only the hints are rewritten, streaming, on a second
// thread while the blocks are written (where each key will lie follows
// from the chain and a few keys of each old block); otherwise it is
// rebuilt from the packed records.
// Regenerate: the chain is walked and verified, then the .PX and every
// secondary index are built afresh from it. Every changed file is staged
// and committed together (FamilyCommit), so a failure at any step leaves
// the family as it was.
#include "engine/paradox/paradox_driver.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "engine/base/byte_order.h"
#include "engine/base/compare_bytes.h"
#include "engine/base/names.h"
#include "engine/storage/early_sync.h"
#include "engine/storage/family_commit.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/db_table.h"
#include "engine/paradox/index_files.h"
#include "engine/paradox/index_tree.h"
#include "engine/paradox/order_evidence.h"
#include "engine/paradox/px_format.h"
#include "engine/paradox/secondary_index.h"
#include "engine/storage/sort_runs.h"

namespace engine::paradox {
namespace {

std::string N(std::uint64_t v) { return std::to_string(v); }

Status RefuseEncrypted(const DbTable& table) {
  if (!table.description.encrypted) return Status::Ok();
  return Status::Corrupt(kEncryptedTable, table.path, kEncryption1Offset,
                         "the table is encrypted; no file was changed");
}

// The header the new .PX gets: the family's own when it describes this
// key, a fresh one otherwise.
Result<std::vector<std::uint8_t>> PrimaryIndexHeader(Env& env, const DbTable& table,
                                                     const std::string& px_path, bool exists) {
  const auto fields = PrimaryKeyFields(table);
  const auto key_size = static_cast<std::uint16_t>(table.key_size);
  if (exists) {
    TS_ASSIGN_OR_RETURN(std::unique_ptr<File> px, env.Open(px_path, OpenMode::kRead));
    TS_ASSIGN_OR_RETURN(std::uint64_t size, px->Size());
    std::vector<std::uint8_t> fixed(std::min<std::uint64_t>(size, kFixedPartSize));
    TS_RETURN_IF_ERROR(ReadExactly(*px, 0, fixed.data(), fixed.size(), "the index header"));
    auto geometry = ParseBlockFileHeader(px_path, fixed.data(), fixed.size(), size);
    if (geometry.IsOk()) {
      std::vector<std::uint8_t> header(geometry->header_size);
      TS_RETURN_IF_ERROR(ReadExactly(*px, 0, header.data(), header.size(), "the index header"));
      if (TreeHeaderFits(header, kFileTypePrimaryIndex, fields, key_size)) return header;
    }
  }
  return MakeTreeHeader(table, kFileTypePrimaryIndex, fields, key_size, BaseName(px_path));
}

// A secondary index with its files open.
struct OpenSecondary {
  std::unique_ptr<File> x_file;
  std::unique_ptr<File> y_file;
  SecondaryIndex index;
};

Result<std::vector<OpenSecondary>> OpenSecondaries(Env& env, const DbTable& table,
                                                   const IndexFiles& files) {
  std::vector<OpenSecondary> open;
  for (const auto& pair : files.secondaries) {
    OpenSecondary s;
    TS_ASSIGN_OR_RETURN(s.x_file, env.Open(pair.x, OpenMode::kRead));
    if (!pair.y.empty()) {
      TS_ASSIGN_OR_RETURN(s.y_file, env.Open(pair.y, OpenMode::kRead));
    }
    TS_ASSIGN_OR_RETURN(s.index, LoadSecondary(*s.x_file, pair.x, s.y_file.get(),
                                               pair.y.empty() ? TreePathFor(pair.x) : pair.y,
                                               table));
    open.push_back(std::move(s));
  }
  return open;
}

// True when a pack puts every record of `chain` back where it is: the
// chain runs 1, 2, 3, ... and every block but the last is full. Empty
// blocks at its end drop out without moving a record.
bool PackKeepsPlaces(const Chain& chain, const BlockFileHeader& header) {
  const std::uint32_t capacity = header.Capacity();
  std::uint64_t before = 0;  // records in the blocks before
  for (std::size_t b = 0; b < chain.blocks.size(); ++b) {
    if (chain.counts[b] == 0) continue;
    if (before % capacity != 0 || before / capacity + 1 != chain.blocks[b]) return false;
    before += chain.counts[b];
  }
  return true;
}

// Settles the order of the chain and of every index from the family's own
// files (order_evidence.h).
Result<SettledOrders> Settle(File& db_file, DbTable* db, const Chain& chain,
                             std::vector<OpenSecondary>& secondaries,
                             const EngineOptions& options) {
  std::vector<IndexInFamily> family;
  for (OpenSecondary& s : secondaries) family.push_back({s.x_file.get(), &s.index});
  return SettleOrders(db_file, db, chain, family, options);
}

// Success, with what the files decided where they overruled a model.
Status Done(const SettledOrders& settled) {
  return Status(kOk, JoinNotes(settled.notes));
}

// Copies what `from` holds into the staged `to`.
Status CopyWhole(Env& env, File& from, File& to) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, from.Size());
  TS_RETURN_IF_ERROR(to.Truncate(0));
  return env.CopyFileData(from, to, size);
}

// The chain of a packed table: blocks 1 to `blocks`, each full but the last.
Chain PackedChain(const BlockFileHeader& header, std::uint16_t blocks, std::uint64_t records) {
  Chain chain;
  const std::uint32_t capacity = header.Capacity();
  for (std::uint16_t b = 1; b <= blocks; ++b) {
    chain.blocks.push_back(b);
    chain.counts.push_back(static_cast<std::uint16_t>(
        std::min<std::uint64_t>(capacity, records - chain.records)));
    chain.records += chain.counts.back();
  }
  return chain;
}

// Empties a staged index pair before it is written again.
Status Discard(File& x_out, File& y_out) {
  TS_RETURN_IF_ERROR(x_out.Truncate(0));
  return y_out.Truncate(0);
}

Status WriteHeader(File& out, const std::vector<std::uint8_t>& header) {
  return out.WriteAt(0, header.data(), header.size());
}

// Closes `files` each on a thread of its own, and waits for them.
void CloseTogether(std::vector<std::unique_ptr<File>> files) {
  std::vector<std::jthread> closing;
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i]) closing.emplace_back([file = std::move(files[i])]() mutable { file.reset(); });
  }
  files.front().reset();
}

// Streams the chain's records to `visit` block by block.
template <typename Visit>
Status ForEachRecord(File& file, const DbTable& table, const Chain& chain,
                     const EngineOptions& options, Visit visit) {
  ChainReader reader(file, table.blocks, chain, options);
  for (std::size_t b = 0; b < chain.blocks.size(); ++b) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* block, reader.Block(b));
    for (std::uint32_t r = 0; r < chain.counts[b]; ++r) {
      const std::uint64_t at = kBlockHeaderSize + static_cast<std::uint64_t>(r) * table.blocks.record_size;
      TS_RETURN_IF_ERROR(visit(chain.blocks[b], r, chain.counts[b], block + at,
                               table.blocks.BlockOffset(chain.blocks[b]) + at));
    }
  }
  return Status::Ok();
}

std::string TextOf(const std::uint8_t* bytes, std::uint32_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint32_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::string OrderOf(const DbTable& table) {
  return DescribeOrder(table.key_order.Alpha(), table.sort_order_name, table.sort_order_id);
}

Status UnsupportedOrder(const DbTable& table) {
  return Status::Error(kUnsupportedSortOrder,
                       table.path + ": primary key field " + table.key_order.UnmodelledField() +
                           " sorts by " + OrderOf(table) +
                           ", so the key order of the records cannot be verified; no file was "
                           "changed");
}

}  // namespace

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table) {
  TS_ASSIGN_OR_RETURN(DbTable db, LoadDbTable(*table.file, table.path));
  TS_ASSIGN_OR_RETURN(IndexFiles files, FindIndexFiles(env, table.path));
  FamilyInfo info;
  info.description = db.description;
  info.files = files.all;
  info.live_records = db.blocks.record_count;
  const std::string named = db.sort_order_name.empty()
                                ? "sort order " + N(db.sort_order_id)
                                : db.sort_order_name;
  info.sort_order_modelled = db.collation != nullptr;
  if (db.collation == nullptr) {
    info.sort_order = named + ", not modelled";
  } else {
    info.sort_order = named + ", modelled as " +
                      (db.collation->Bytewise() ? std::string("byte order") : db.collation->Name());
  }
  if (!files.px.empty()) {
    std::string keys;
    for (std::size_t i = 0; i < db.description.key_field_count; ++i) {
      keys += (i ? ", " : "") + db.description.fields[i].name;
    }
    info.indexes.push_back({BaseName(files.px), {"primary: " + keys}, ""});
  }
  for (const auto& pair : files.secondaries) {
    IndexSummary summary{BaseName(pair.x), {}, ""};
    auto x = env.Open(pair.x, OpenMode::kRead);
    if (x.IsOk()) {
      auto index = LoadSecondary(*x.Value(), pair.x, nullptr, pair.y, db);
      if (index.IsOk()) {
        std::string fields;
        for (std::size_t i = 0; i < index->fields.size(); ++i) {
          fields += (i ? ", " : "") + db.description.fields[index->fields[i]].name;
          if (index->order.Fields()[i].descending) fields += " descending";
        }
        summary.tags.push_back(index->name + ": " + fields);
      }
    }
    info.indexes.push_back(std::move(summary));
  }
  return info;
}

// Builds `index` anew from the records of `data` along `chain`.
Status RebuildSecondary(Env& env, const DbTable& db, const SecondaryIndex& index, File& data,
                        const Chain& chain, const std::string& scratch_dir,
                        const EngineOptions& options, File& x_out, File& y_out) {
  SecondaryBuilder builder(index, db, env, scratch_dir, options.sort_memory);
  std::uint64_t number = 0;
  TS_RETURN_IF_ERROR(ForEachRecord(data, db, chain, options,
                                   [&](std::uint16_t block, std::uint32_t slot, std::uint32_t,
                                       const std::uint8_t* record, std::uint64_t) {
                                     return builder.Add(record, {block, slot, ++number});
                                   }));
  const Status written = builder.Write(x_out, y_out);
  if (builder.SpilledRuns() > 0) options.Took(&PathsTaken::spilled_sort);
  return written;
}

namespace {

// One pack of a Paradox table: the blocks refilled in chain order, the .PX
// built as they are written, each secondary index kept with new hints once
// it is proved to hold the table's records (streamed on a second thread
// while the blocks are written) or rebuilt, all committed together.
class Packer {
 public:
  Packer(Env& env, LockedTable& table, bool regenerate_indexes)
      : env_(env), table_(table), regenerate_(regenerate_indexes), options_(table.options),
        commit_(env, table.path), index_sync_(options_), early_sync_(options_) {}

  Status Run() {
    TS_RETURN_IF_ERROR(Load());
    TS_RETURN_IF_ERROR(Stage());
    std::jthread hints_thread = StartHints();
    TS_RETURN_IF_ERROR(WriteBlocks());
    if (hints_thread.joinable()) hints_thread.join();
    TS_RETURN_IF_ERROR(FinishSecondaries());
    TS_RETURN_IF_ERROR(Commit());
    return Done(settled_);
  }

 private:
  // What a maintained index's hints thread did.
  struct Hinted {
    Status status;      // a failure to write
    bool done = false;  // streamed whole in order, every key placed
    KeyDigest keys;     // of the keys the index holds
  };

  Status Load() {
    TS_ASSIGN_OR_RETURN(db_, LoadDbTable(*table_.file, table_.path));
    TS_RETURN_IF_ERROR(RefuseEncrypted(db_));
    TS_ASSIGN_OR_RETURN(chain_, WalkChain(*table_.file, table_.path, db_.blocks));
    TS_ASSIGN_OR_RETURN(files_, FindIndexFiles(env_, table_.path));
    TS_ASSIGN_OR_RETURN(secondaries_, OpenSecondaries(env_, db_, files_));
    // The pack keeps the chain's order whatever it is; the indexes it
    // rebuilds follow what the files show.
    TS_ASSIGN_OR_RETURN(settled_, Settle(*table_.file, &db_, chain_, secondaries_, options_));
    return Status::Ok();
  }

  // Every new file is staged before the work is shared out; the .PX is
  // built while the blocks are written.
  Status Stage() {
    TS_ASSIGN_OR_RETURN(db_out_, commit_.Stage(table_.path));
    const std::string px_path = files_.px.empty() ? CompanionPath(table_.path, "PX") : files_.px;
    if (db_.Keyed()) {
      TS_ASSIGN_OR_RETURN(px_header_, PrimaryIndexHeader(env_, db_, px_path, !files_.px.empty()));
      TS_ASSIGN_OR_RETURN(px_out_, commit_.Stage(px_path));
      px_tree_ = std::make_unique<IndexTreeWriter>(
          *px_out_, GetLe16(px_header_.data() + kHeaderSizeOffset),
          px_header_[kBlockSizeCodeOffset] * 1024u, static_cast<std::uint16_t>(db_.key_size));
    }
    x_outs_.resize(secondaries_.size());
    y_outs_.resize(secondaries_.size());
    for (std::size_t i = 0; i < secondaries_.size(); ++i) {
      TS_ASSIGN_OR_RETURN(x_outs_[i], commit_.Stage(secondaries_[i].index.x_path));
      TS_ASSIGN_OR_RETURN(y_outs_[i], commit_.Stage(secondaries_[i].index.y_path));
    }
    hinted_.resize(secondaries_.size());
    expected_.resize(secondaries_.size());
    return Status::Ok();
  }

  // A maintained index keeps its order through the pack: while the blocks
  // are written, another thread works out where each primary key will lie
  // and streams the old .Xnn into the new with the new hints. What it wrote
  // is kept only once the table's keys are seen to ascend and the index to
  // hold exactly the table's records. On one thread the hints are streamed
  // before the blocks are written.
  std::jthread StartHints() {
    for (std::size_t i = 0; i < secondaries_.size(); ++i) {
      if (db_.Keyed() && secondaries_[i].index.keyed_layout && settled_.indexes[i].IsOk()) {
        streamed_.push_back(i);
        widest_key_ = std::max(widest_key_, secondaries_[i].index.key_size);
      }
    }
    if (streamed_.empty()) return {};
    if (options_.threads > 1) {
      options_.Took(&PathsTaken::hints_on_thread);
      return std::jthread([this] { StreamHints(); });
    }
    StreamHints();
    return {};
  }

  void StreamHints() {
    auto packed_keys = MapPackedKeys(*table_.file, db_, chain_);
    if (!packed_keys.IsOk()) return;  // the indexes are then rewritten
    std::vector<File*> written;
    std::uint64_t written_bytes = 0;
    for (std::size_t i : streamed_) {
      auto done = paradox::StreamHints(*secondaries_[i].x_file, secondaries_[i].index, db_,
                                       packed_keys.Value(), *x_outs_[i], *y_outs_[i],
                                       &hinted_[i].keys, options_, &index_sync_);
      if (!done.IsOk()) {
        hinted_[i].status = done.status();
        return;
      }
      hinted_[i].done = done.Value();
      written.push_back(x_outs_[i]);
      written.push_back(y_outs_[i]);
      written_bytes += std::uint64_t{secondaries_[i].index.x.block_size} *
                       secondaries_[i].index.x.file_blocks;
    }
    if (index_sync_.Large(written_bytes)) index_sync_.Start(std::move(written));
  }

  // Refills the blocks in chain order, and learns as they are written
  // whether the keys ascend bytewise (then a key's block is found among the
  // new blocks' first keys by its bytes) and the digest of the keys each
  // maintained index must hold.
  Status WriteBlocks() {
    keys_ascend_ = db_.Keyed();
    std::vector<std::uint8_t> previous_key(db_.key_size);
    std::uint64_t written = 0;
    std::vector<std::uint8_t> index_key(widest_key_);
    const std::uint16_t record_size = db_.blocks.record_size;
    BlockWriter writer(
        *db_out_, db_.blocks.header_size, db_.blocks.block_size, record_size,
        [&](std::uint16_t block, const std::uint8_t* bytes, std::uint32_t count) -> Status {
          if (!db_.Keyed()) return Status::Ok();
          TS_RETURN_IF_ERROR(px_tree_->Add(bytes + kBlockHeaderSize, block, count));
          for (std::uint32_t r = 0; r < count; ++r) {
            const std::uint8_t* record = bytes + kBlockHeaderSize + r * record_size;
            if (keys_ascend_ && written != 0 &&
                CompareBytes(previous_key.data(), record, db_.key_size) >= 0) {
              keys_ascend_ = false;
            }
            std::memcpy(previous_key.data(), record, db_.key_size);
            ++written;
          }
          return Status::Ok();
        });
    // The new blocks go to the disk behind the writer, and a large .DB and
    // its .PX while the secondary indexes are written.
    ChainReader reader(*table_.file, db_.blocks, chain_, options_);
    for (std::size_t b = 0; b < chain_.blocks.size(); ++b) {
      if (b % 64 == 0) options_.Report(ProgressStep::kWritingTable, b, chain_.blocks.size());
      TS_ASSIGN_OR_RETURN(const std::uint8_t* block, reader.Block(b));
      early_sync_.Behind({db_out_}, std::uint64_t{writer.Blocks()} * db_.blocks.block_size);
      const std::uint8_t* records = block + kBlockHeaderSize;
      TS_RETURN_IF_ERROR(writer.AddRecords(records, chain_.counts[b]));
      for (std::uint32_t r = 0; r < chain_.counts[b]; ++r) {
        for (std::size_t i : streamed_) {
          MakeIndexKey(secondaries_[i].index, db_, records + std::size_t{r} * record_size,
                       index_key.data());
          expected_[i].Add(index_key.data(), secondaries_[i].index.key_size);
        }
      }
    }
    TS_RETURN_IF_ERROR(writer.Finish());
    new_blocks_ = writer.Blocks();
    std::vector<std::uint8_t> header = db_.header;
    SetBlockCounts(&header, static_cast<std::uint32_t>(chain_.records), new_blocks_);
    TS_RETURN_IF_ERROR(WriteHeader(*db_out_, header));
    if (px_tree_) {
      TS_ASSIGN_OR_RETURN(IndexTreeShape shape, px_tree_->Finish());
      SetTreeShape(&px_header_, shape);
      TS_RETURN_IF_ERROR(WriteHeader(*px_out_, px_header_));
    }
    if (early_sync_.Large(std::uint64_t{new_blocks_} * db_.blocks.block_size)) {
      if (px_out_ != nullptr) {
        early_sync_.Start({db_out_, px_out_});
      } else {
        early_sync_.Start({db_out_});
      }
    }
    return Status::Ok();
  }

  Status FinishSecondaries() {
    packed_ = db_.blocks;
    packed_.file_blocks = new_blocks_;
    packed_chain_ = PackedChain(packed_, new_blocks_, chain_.records);
    for (std::size_t i = 0; i < secondaries_.size(); ++i) {
      options_.Report(ProgressStep::kWritingIndex, i + 1, secondaries_.size());
      TS_RETURN_IF_ERROR(secondaries_[i].index.keyed_layout ? FinishMaintained(i)
                                                            : FinishUnmaintained(i));
    }
    return Status::Ok();
  }

  // An index that is not maintained points at records by their places,
  // which the pack may change: it is rebuilt from the packed records, never
  // trusted. Where its order cannot be reproduced, it stays as it is if no
  // record moves, and otherwise the pack stops.
  Status FinishUnmaintained(std::size_t i) {
    const SecondaryIndex& index = secondaries_[i].index;
    const Status& refused = settled_.indexes[i];
    const Status rebuilt = refused.IsOk()
                               ? RebuildSecondary(env_, db_, index, *db_out_, packed_chain_,
                                                  DirName(table_.path), options_, *x_outs_[i],
                                                  *y_outs_[i])
                               : refused;
    if (rebuilt.Code() == kUnsupportedSortOrder && secondaries_[i].y_file &&
        PackKeepsPlaces(chain_, db_.blocks)) {
      TS_RETURN_IF_ERROR(CopyWhole(env_, *secondaries_[i].x_file, *x_outs_[i]));
      return CopyWhole(env_, *secondaries_[i].y_file, *y_outs_[i]);
    }
    return rebuilt;
  }

  // The pack does not change a maintained index's order: the index is
  // kept, its hints rewritten, once it is shown to hold the table's
  // records. One whose order no known collation fits is kept as it is.
  Status FinishMaintained(std::size_t i) {
    const SecondaryIndex& index = secondaries_[i].index;
    File& x_out = *x_outs_[i];
    File& y_out = *y_outs_[i];
    TS_RETURN_IF_ERROR(hinted_[i].status);
    bool done = keys_ascend_ && hinted_[i].done && hinted_[i].keys == expected_[i];
    if (!done && regenerate_ && settled_.indexes[i].IsOk()) {
      TS_RETURN_IF_ERROR(index_sync_.Wait());
      TS_RETURN_IF_ERROR(Discard(x_out, y_out));
      const Status rebuilt = RebuildSecondary(env_, db_, index, *db_out_, packed_chain_,
                                              DirName(table_.path), options_, x_out, y_out);
      if (rebuilt.Code() != kUnsupportedSortOrder) {
        TS_RETURN_IF_ERROR(rebuilt);
        done = true;
      }
    }
    if (done) return Status::Ok();
    // An index kept as it is, whose order cannot be checked or whose
    // table's keys do not ascend: each hint is found by its primary key.
    TS_RETURN_IF_ERROR(index_sync_.Wait());
    TS_RETURN_IF_ERROR(Discard(x_out, y_out));
    if (!key_blocks_) {
      key_blocks_ = std::make_unique<KeyBlockMap>();
      key_blocks_->Reserve(chain_.records);
      TS_RETURN_IF_ERROR(ForEachRecord(*db_out_, db_, packed_chain_, options_,
                                       [&](std::uint16_t block, std::uint32_t, std::uint32_t,
                                           const std::uint8_t* record, std::uint64_t) {
                                         key_blocks_->Add(record, db_.key_size, block);
                                         return Status::Ok();
                                       }));
    }
    return RewriteHints(*secondaries_[i].x_file, index, db_, *key_blocks_, *db_out_, packed_,
                        x_out, y_out, options_);
  }

  Status Commit() {
    TS_RETURN_IF_ERROR(index_sync_.Wait());
    TS_RETURN_IF_ERROR(early_sync_.Wait());
    // The new table is ours from the moment it is in place.
    TS_RETURN_IF_ERROR(db_out_->TryLock(LockMode::kExclusive));
    options_.Report(ProgressStep::kCommitting, 0, 0);
    TS_RETURN_IF_ERROR(commit_.Commit());
    std::unique_ptr<File> packed_file = commit_.TakeFile(table_.path);
    if (packed_file) {
      // The replaced files are let go of together: freeing a large file's
      // blocks may wait on the disk.
      std::vector<std::unique_ptr<File>> replaced;
      replaced.push_back(std::exchange(table_.file, std::move(packed_file)));
      for (OpenSecondary& s : secondaries_) {
        replaced.push_back(std::move(s.x_file));
        replaced.push_back(std::move(s.y_file));
      }
      CloseTogether(std::move(replaced));
    }
    return Status::Ok();
  }

  Env& env_;
  LockedTable& table_;
  bool regenerate_;
  const EngineOptions& options_;
  DbTable db_;
  Chain chain_;
  IndexFiles files_;
  std::vector<OpenSecondary> secondaries_;
  SettledOrders settled_;
  // The staged files; the commit outlives the syncs and threads that write
  // or sync them.
  FamilyCommit commit_;
  File* db_out_ = nullptr;
  std::vector<std::uint8_t> px_header_;
  File* px_out_ = nullptr;
  std::unique_ptr<IndexTreeWriter> px_tree_;
  std::vector<File*> x_outs_;
  std::vector<File*> y_outs_;
  std::vector<std::size_t> streamed_;  // the maintained indexes whose hints are streamed
  std::uint32_t widest_key_ = 0;
  std::vector<Hinted> hinted_;
  std::vector<KeyDigest> expected_;  // of the keys each streamed index must hold
  bool keys_ascend_ = false;
  std::uint16_t new_blocks_ = 0;
  BlockFileHeader packed_;
  Chain packed_chain_;
  std::unique_ptr<KeyBlockMap> key_blocks_;  // made when first needed
  EarlySync index_sync_;
  EarlySync early_sync_;
};

}  // namespace

Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes) {
  Packer packer(env, table, regenerate_indexes);
  return packer.Run();
}

Status RegenerateIndexes(Env& env, LockedTable& table) {
  TS_ASSIGN_OR_RETURN(DbTable db, LoadDbTable(*table.file, table.path));
  TS_RETURN_IF_ERROR(RefuseEncrypted(db));
  TS_ASSIGN_OR_RETURN(Chain chain, WalkChain(*table.file, table.path, db.blocks));
  TS_ASSIGN_OR_RETURN(IndexFiles files, FindIndexFiles(env, table.path));
  TS_ASSIGN_OR_RETURN(std::vector<OpenSecondary> secondaries, OpenSecondaries(env, db, files));
  const EngineOptions& options = table.options;
  TS_ASSIGN_OR_RETURN(const SettledOrders settled,
                      Settle(*table.file, &db, chain, secondaries, options));
  TS_RETURN_IF_ERROR(settled.FirstRefusal());
  if (db.Keyed() && chain.records != 0) {
    for (std::size_t b = 0; b < chain.blocks.size(); ++b) {
      if (chain.counts[b] == 0) {
        return Status::Corrupt(kCorruptFile, table.path, db.blocks.BlockOffset(chain.blocks[b]),
                               "block " + N(chain.blocks[b]) +
                                   " is in the data chain but holds no records; pack the table");
      }
    }
  }

  FamilyCommit commit(env, table.path);
  std::vector<std::uint8_t> px_header;
  File* px_out = nullptr;
  std::unique_ptr<IndexTreeWriter> px_tree;
  if (db.Keyed()) {
    const std::string px_path = files.px.empty() ? CompanionPath(table.path, "PX") : files.px;
    TS_ASSIGN_OR_RETURN(px_header, PrimaryIndexHeader(env, db, px_path, !files.px.empty()));
    TS_ASSIGN_OR_RETURN(px_out, commit.Stage(px_path));
    px_tree = std::make_unique<IndexTreeWriter>(
        *px_out, GetLe16(px_header.data() + kHeaderSizeOffset),
        px_header[kBlockSizeCodeOffset] * 1024u, static_cast<std::uint16_t>(db.key_size));
  }
  // The indexes are collected in one pass over the chain and share the
  // memory a sort may hold.
  std::vector<std::unique_ptr<SecondaryBuilder>> builders;
  const std::size_t memory = options.sort_memory / std::max<std::size_t>(1, secondaries.size());
  for (const auto& s : secondaries) {
    builders.push_back(
        std::make_unique<SecondaryBuilder>(s.index, db, env, DirName(table.path), memory));
  }

  // The chain must already be in key order: it is verified record by
  // record, never repaired.
  std::vector<std::uint8_t> previous(db.key_size);
  std::uint64_t seen = 0;
  TS_RETURN_IF_ERROR(ForEachRecord(
      *table.file, db, chain, options,
      [&](std::uint16_t block, std::uint32_t r, std::uint32_t count, const std::uint8_t* record,
          std::uint64_t offset) -> Status {
        if (db.Keyed()) {
          if (seen != 0) {
            const KeyCompare c = db.key_order.Compare(previous.data(), record);
            if (c == KeyCompare::kUnknown) return UnsupportedOrder(db);
            if (c != KeyCompare::kLess) {
              return Status::Corrupt(kKeyOrderViolated, table.path, offset,
                                     "record " + N(seen + 1) + " (key " +
                                         TextOf(record, db.key_size) + ", block " + N(block) +
                                         ") is not above the record before it in key order "
                                         "under " + OrderOf(db) + "; no file was changed");
            }
          }
          std::memcpy(previous.data(), record, db.key_size);
          if (r == 0) TS_RETURN_IF_ERROR(px_tree->Add(record, block, count));
        }
        ++seen;
        if (EngineOptions::ReportsAt(seen)) {
          options.Report(ProgressStep::kReadingRecords, seen, chain.records);
        }
        for (auto& builder : builders) {
          TS_RETURN_IF_ERROR(builder->Add(record, {block, r, seen}));
        }
        return Status::Ok();
      }));
  if (px_tree) {
    TS_ASSIGN_OR_RETURN(IndexTreeShape shape, px_tree->Finish());
    SetTreeShape(&px_header, shape);
    TS_RETURN_IF_ERROR(WriteHeader(*px_out, px_header));
  }
  for (std::size_t i = 0; i < secondaries.size(); ++i) {
    options.Report(ProgressStep::kWritingIndex, i + 1, secondaries.size());
    TS_ASSIGN_OR_RETURN(File * x_out, commit.Stage(secondaries[i].index.x_path));
    TS_ASSIGN_OR_RETURN(File * y_out, commit.Stage(secondaries[i].index.y_path));
    TS_RETURN_IF_ERROR(builders[i]->Write(*x_out, *y_out));
    if (builders[i]->SpilledRuns() > 0) options.Took(&PathsTaken::spilled_sort);
  }
  if (!px_tree && secondaries.empty()) return Done(settled);
  options.Report(ProgressStep::kCommitting, 0, 0);
  TS_RETURN_IF_ERROR(commit.Commit());
  return Done(settled);
}

}  // namespace engine::paradox
