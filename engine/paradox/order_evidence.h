// What a table's own files say of the order of its keys.
//
// The sort order a header names has a model (engine/collation), but the
// files the owning program wrote decide. Before a rebuild, and in a check,
// the keyed table's chain and every sound, up-to-date secondary index over
// alpha fields are read and their order compared with the model:
//   - where they follow the model, the model is used;
//   - where they contradict it but follow byte order, byte order is used,
//     and a note says so;
//   - where they follow neither, no known order fits: the rebuild refuses.
// An index that is not sound or not up to date (its entries are not
// exactly those the records make) says nothing of the order; it follows
// the table's.
//
// The same reading settles whether an index that may ignore case (one with
// a name of its own, over alpha fields) does: it does when its entries are
// the records' values with their alpha fields upper-cased, and it does not
// when they are the values as they are, or when any entry holds a
// lower-case letter.
#pragma once

#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/db_table.h"
#include "engine/paradox/secondary_index.h"

namespace engine::paradox {

// A secondary index with its data file open.
struct IndexInFamily {
  File* x_file = nullptr;
  SecondaryIndex* index = nullptr;
};

struct SettledOrders {
  // Where the files overrule a model, and indexes found to ignore case.
  std::vector<std::string> notes;
  // kUnsupportedSortOrder naming the file and offset where the chain's
  // records follow no known order; ok otherwise.
  Status chain;
  // The same for each index, in the order given.
  std::vector<Status> indexes;

  // The first refusal, chain first; ok when there is none.
  Status FirstRefusal() const;
};

// Reads the records of `db` along `chain` (its file open in `db_file`)
// and the entries of the indexes that need it, and sets `db->key_order`
// and each index's `order` and `index_case` to what the files show. Reads
// only when an alpha key sorts by a weighted model, or an index's case is
// unknown. The status fails only when a file cannot be read.
Result<SettledOrders> SettleOrders(File& db_file, DbTable* db, const Chain& chain,
                                   const std::vector<IndexInFamily>& indexes,
                                   const EngineOptions& options);

// The note of a successful rebuild: the notes joined, "" when none.
std::string JoinNotes(const std::vector<std::string>& notes);

}  // namespace engine::paradox
