// Regenerating and checking the indexes of a dBASE table family.
//
// The family's indexes are its production .MDX (when header byte 28 says the
// table has one) and each .NDX that the table's .INF lists. Every index is
// rebuilt from its stored definition (key expression, key type and length,
// descending, unique, FOR filter) by bulk loading: the table is streamed,
// the (key, record number) pairs of one tag are collected and sorted, and
// the B-tree is built bottom-up as they stream out of the sort. As many
// indexes as the options' threads are keyed and sorted at a time, each on
// its own thread, while the trees are written in order on the caller's. At
// most the options' sort memory of the keys of one index is held; more is
// sorted in runs through a scratch file beside the table (KeySorter).
// CheckIndexes holds two bits a record and sorts the tree's entries by
// record in the same bounded memory.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/dbase/dbase_family.h"
#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_tree.h"
#include "engine/dbase/language_driver.h"
#include "engine/storage/family_commit.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::dbase {

// How a table's character keys are made and ordered: the order of the
// keys, and the case tables of UPPER() and LOWER(). The table's language
// driver names a model (language_driver.h); its own indexes are the
// evidence, weighed by the rule of engine/core/key_evidence.h over the
// model, byte order and a-z-only case: before any key is made, each
// character index is read, and where one that is sound (its entries are
// exactly the keys of the records) holds keys made or ordered otherwise,
// the file wins and `note` says which index showed it; where the sound
// indexes fit no known way, or disagree, the rebuild is refused. Tables
// without driver, or whose driver's model is byte order with a-z case
// (DBWINUS0, DB437US0), have nothing to weigh.
struct CharacterKeys {
  LanguageDriver driver;
  // The order of character keys; nullptr: they cannot be ordered, and
  // `refusal` (kUnsupportedSortOrder) says why.
  const collation::Collation* order = nullptr;
  // Whose Upper() and Lower() UPPER() and LOWER() use: the driver's model,
  // or a-z only where the table's indexes show it; nullptr: a-z only.
  const collation::Collation* cases = nullptr;
  Status refusal;
  std::string note;

  // For info: the driver, the order used, and why when they differ.
  std::string Describe() const;
};

// The order the table's header names, its indexes unread: the driver's
// model, or a refusal when no model holds it.
CharacterKeys DriverCharacterKeys(const TableDescription& description,
                                  const std::string& dbf_path);

// Decides how the character keys of `family`, whose records are in `data`,
// are made and ordered, as CharacterKeys tells. Reads only. An index that
// cannot be read gives no evidence. The status is an error only when
// `data` cannot be read.
Result<CharacterKeys> DecideCharacterKeys(Env& env, File& data,
                                          const TableDescription& description,
                                          const Family& family, const EngineOptions& options);

// `format` keyed in `order` (character keys only; the others keep theirs).
KeyFormat OrderedFormat(KeyFormat format, const CharacterKeys& order);

// Success; its detail is the note of `order`, when it has one.
Status OrderFollowed(const CharacterKeys& order);
// Success of a rebuild of `family`: its detail the note of `order` and what
// became of the index files beside the table (NearbyIndexNote).
Status RebuildSucceeded(const CharacterKeys& order, const Family& family);

// Rebuilds every index of `family` from the records in
// `data`, the table's content (header + records), which may be a staged,
// not yet committed .DBF described by `description`, its character keys in
// `order`. Stages each new index file in `commit`; changes nothing on disk
// by itself. Its sorts, threads and syncs behind the writer follow
// `options`.
// Failure, with nothing staged:
//   kUnsupportedExpression naming the tag and the expression that cannot
//     be evaluated;
//   kUnsupportedSortOrder naming a character index when `order` has none;
//   kFileNotFound naming the .MDX when the header says it exists but it is
//     missing (never invents one), or an .NDX that the .INF lists;
//   kCorruptIndex (Status::Corrupt) when an index header is unreadable;
//   I/O errors from `env` or `data`.
Status StageRebuiltIndexes(Env& env, File& data, const TableDescription& description,
                           const Family& family, const CharacterKeys& order, FamilyCommit& commit,
                           const EngineOptions& options);

// The records another thread is still appending to a table's file (a
// pack writing them): it publishes how many have reached the file, and
// ends the feed when the last has, or when it failed.
class RecordFeed {
 public:
  struct State {
    std::uint64_t records = 0;  // records in the file
    bool ended = false;         // no more will come
  };
  void Publish(std::uint64_t records);
  // The first call counts; later ones change nothing.
  void End(const Status& status);
  // Waits until more than `seen` records are in the file or the feed ends.
  // The writer's failure when it ended failing.
  Result<State> WaitBeyond(std::uint64_t seen);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t records_ = 0;
  bool ended_ = false;
  Status failure_;
};

// StageRebuiltIndexes for a table whose records are still being written
// to `data`: `write_records`, run on the calling thread, writes them and
// publishes them on `feed` as they reach the file, while the first
// indexes key them on other threads (on one thread, after it); the feed is
// ended when it returns. `description` holds an upper bound of the records
// to come.
Status StageIndexesWhileWriting(Env& env, File& data, const TableDescription& description,
                                const Family& family, const CharacterKeys& order,
                                FamilyCommit& commit, RecordFeed& feed,
                                const std::function<Status()>& write_records,
                                const EngineOptions& options);

// Walks every index of `family` and compares it with the
// keys computed from `data`: order (character keys in the order
// DecideCharacterKeys gives, named in the finding), record coverage, unique and FOR rules,
// each key equal to the computed key, interior keys against their subtrees.
// Each fault is one line appended to `findings`, starting with the index
// ("T0.MDX tag UNAME: ..."); a missing, unreadable or unsupported index is a
// finding too. Changes no file of the table; past the options' sort
// memory it sorts
// through an unlinked scratch file beside the table (in the temporary
// directory when the table's directory is read-only). The status is an
// error only when `data` cannot be read or that sort fails. What is worth
// telling but no fault (the order followed is not the driver's, or no order
// can be judged) goes to `notes`.
Status CheckIndexes(Env& env, File& data, const TableDescription& description,
                    const Family& family, std::vector<std::string>* findings,
                    std::vector<std::string>* notes, const EngineOptions& options);

// The index files of `family` as on disk (the .MDX first,
// then the .NDX files in .INF order), and for each, its tags as
// "NAME: expression [FOR filter] [DESCENDING] [UNIQUE]". A missing index
// file is listed with no tags.
struct IndexFileTags {
  std::string path;
  std::vector<std::string> tags;
};
Result<std::vector<IndexFileTags>> ListIndexTags(Env& env, const TableDescription& description,
                                                 const Family& family);

// True when the .NDX or .MDX at `index_path` holds exactly the keys that
// the counted records of the table at `dbf_path` give, every tag, entry for
// entry (their order not judged). False when the table or the index cannot
// be read or keyed. Reads only; the status fails only when a sort of the
// keys does.
Result<bool> IndexHoldsTheRecords(Env& env, const std::string& index_path,
                                  const std::string& dbf_path, const EngineOptions& options);

// Hands the (key, record) pairs of one index over the counted records of
// `data` to `keys` and finishes the sort. kUnsupportedExpression when the
// key or FOR expression cannot be evaluated; kUnsupportedSortOrder for
// character keys when `order` has none. REQUIRES: `keys` sorts
// OrderedFormat(format, order).
Status SortIndexKeys(File& data, const TableDescription& description, const CharacterKeys& order,
                     const KeyFormat& format, const std::string& expression,
                     const std::string& filter, KeySorter& keys);

}  // namespace engine::dbase
