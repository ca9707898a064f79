// Checking the indexes of a dBASE table family against its records
// (CheckIndexes, IndexHoldsTheRecords, ListIndexTags in index_rebuild.h).
#include "engine/dbase/index_plan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/core/key_evidence.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/index_plan.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/storage/early_sync.h"
#include "engine/xbase/compact_check.h"

namespace engine::dbase {
namespace {

// Faults beyond the tenth of one index are only counted, so a wrecked tree cannot flood the list:
// thirteen faults give ten lines and a closing "... and 3 more faults".
constexpr std::size_t kMaxFindingsPerIndex = 10;

// Collects what one walk finds wrong with an index, capped.
class Findings {
 public:
  Findings(std::string label, std::vector<std::string>* out) : label_(std::move(label)), out_(out) {}
  // The closing line is written on destruction, so it follows the other lines of this index on any
  // way out of CheckOne, early returns included. Code that reads the list must wait until this
  // object is gone, as IndexHoldsTheRecords does by looking only after CheckOne has returned.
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

// One bit per record number, 0 to `count`.
class RecordBits {
 public:
  // The extra word makes bit `count` itself addressable: 64 records need bits 0 to 64, and 64 / 64
  // + 1 gives two words. Test and Set check no bounds, so a caller must first make sure that the
  // record is at most `count`.
  explicit RecordBits(std::uint32_t count) : words_(std::size_t{count} / 64 + 1, 0) {}
  bool Test(std::uint32_t record) const { return (words_[record / 64] >> (record % 64)) & 1; }
  void Set(std::uint32_t record) { words_[record / 64] |= std::uint64_t{1} << (record % 64); }

 private:
  std::vector<std::uint64_t> words_;
};

// The entries of a tree still to be compared with the data, ordered by
// record number (equal ones by their place in the tree) so that one pass
// over the records compares them all, in bounded memory.
class EntriesByRecord {
 public:
  // An entry as held: record (4 bytes), place in the tree (8), sort form.
  static std::uint32_t Record(const std::uint8_t* entry) { return GetLe32(entry); }
  static std::uint64_t Place(const std::uint8_t* entry) {
    return GetLe32(entry + 4) | (std::uint64_t{GetLe32(entry + 8)} << 32);
  }
  static const std::uint8_t* Key(const std::uint8_t* entry) { return entry + 12; }

  // `expected`: about how many entries will come.
  EntriesByRecord(Env& env, const std::string& scratch_dir, std::size_t key_width,
                  std::uint64_t expected, std::size_t memory)
      : entry_(12 + key_width),
        sorter_(env, scratch_dir, entry_.size(),
                [](const std::uint8_t* a, const std::uint8_t* b) {
                  return Record(a) < Record(b);  // entries come in tree order
                },
                memory) {
    sorter_.Reserve(expected);
  }

  // All entries are added first, then Finish is called once, then Next hands them back by
  // ascending record until it gives null. `key` must hold the full sort width, since the copy
  // takes that many bytes whatever the key.
  Status Add(std::uint32_t record, std::uint64_t place, const std::uint8_t* key) {
    PutLe32(entry_.data(), record);
    PutLe32(entry_.data() + 4, static_cast<std::uint32_t>(place));
    PutLe32(entry_.data() + 8, static_cast<std::uint32_t>(place >> 32));
    std::memcpy(entry_.data() + 12, key, entry_.size() - 12);
    return sorter_.Add(entry_.data());
  }
  Status Finish() { return sorter_.Finish(); }
  Result<const std::uint8_t*> Next() { return sorter_.Next(); }

 private:
  std::vector<std::uint8_t> entry_;
  RecordSorter sorter_;
};

// Judges a tree's leaf entries as the walk hands them out: their order,
// their record numbers against the table and against the records the index
// should hold. Entries whose key remains to be compared with the data go
// to `to_compare`.
class JudgingVisitor : public TreeVisitor {
 public:
  JudgingVisitor(const PreparedIndex& index, std::uint32_t count, const RecordBits& expected,
                 Findings& findings, EntriesByRecord& to_compare, bool judge_order)
      : index_(index), format_(index.format), judge_order_(judge_order), count_(count),
        expected_(expected),
        findings_(findings), to_compare_(to_compare), seen_(count), key_(format_.SortWidth()),
        previous_(format_.SortWidth()), a_(format_.SortWidth()), b_(format_.SortWidth()) {}

  // Each entry is decoded, compared with the one before and checked by record number, and only
  // then queued for comparison with the data. A fault in the tree is recorded and answered with Ok
  // so that the walk goes on; only a failure of the sorter is returned.
  Status Entry(const std::uint8_t* stored, std::uint32_t record) override {
    ++entries_;
    // The swap below leaves an older key in this buffer; clearing it keeps those bytes out of this
    // entry's key when decoding fails.
    std::fill(key_.begin(), key_.end(), 0);
    if (!SortFormFromStored(format_, stored, key_.data())) {
      findings_.Add("entry " + std::to_string(entries_) + " (record " + std::to_string(record) +
                    ") holds an undecodable key");
    }
    const std::string where = "entry " + std::to_string(entries_) + " (record " +
                              std::to_string(record) + ", key " +
                              DescribeSortForm(format_, key_.data()) + ")";
    // The first entry has nothing before it. A positive result means that the previous key belongs
    // after this one. The unique test does not depend on judge_order_ and sees neighbours only;
    // equal keys further apart show up below, where `expected_` lacks the later record.
    if (entries_ > 1) {
      const int c = CompareSortForms(format_, previous_.data(), key_.data());
      if (c > 0 && judge_order_) {
        findings_.Add(where + " is out of order" +
                      (format_.type == 'C' ? " (" + OrderName(format_.order) + ")" : ""));
      }
      if (c == 0 && format_.unique) findings_.Add(where + " repeats the key of a unique index");
    }
    // From here on previous_ holds this entry's key, ready for the next call, and key_ is a spare
    // buffer. That is why previous_ is what goes to the sorter below.
    previous_.swap(key_);
    // Record numbers start at 1. This test has to come before seen_ and expected_ are asked,
    // because RecordBits does not guard its range.
    if (record == 0 || record > count_) {
      findings_.Add(where + " points past the table's " + std::to_string(count_) + " records");
      return Status::Ok();
    }
    if (seen_.Test(record)) {
      findings_.Add(where + ": the record is indexed twice");
      return Status::Ok();
    }
    // The record counts as seen before its key is judged, so an entry with a wrong key is not
    // reported as missing too.
    seen_.Set(record);
    if (!expected_.Test(record)) {
      findings_.Add(where + " should not be in the index (" +
                    (index_.filter ? std::string("its FOR clause excludes it")
                                   : std::string("an earlier record has the same key")) +
                    ")");
      return Status::Ok();
    }
    // The running number serves as the place, so a later finding about the key names the same
    // entry number as the ones made here. The status is also kept apart, because the result of the
    // walk alone would not tell a failed sort from a broken tree.
    sort_status_ = to_compare_.Add(record, entries_, previous_.data());
    return sort_status_;
  }

  // An interior key may equal the last key beneath it but not sort before it, or a search would be
  // led past keys. In ascending order, "M" over a subtree ending in "K" or "M" passes, and over
  // one ending in "P" it is a fault. Keys that do not decode are left unjudged here.
  void Separator(const std::uint8_t* separator, const std::uint8_t* subtree_last,
                 std::uint64_t offset) override {
    if (!judge_order_ || !SortFormFromStored(format_, separator, a_.data()) ||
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

  const RecordBits& Seen() const { return seen_; }
  // Not Ok when the entries to compare could not be sorted: the check
  // itself failed, the tree may be sound.
  const Status& SortStatus() const { return sort_status_; }

 private:
  const PreparedIndex& index_;
  const KeyFormat& format_;
  bool judge_order_;
  std::uint32_t count_;
  const RecordBits& expected_;
  Findings& findings_;
  EntriesByRecord& to_compare_;
  RecordBits seen_;
  std::uint64_t entries_ = 0;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> previous_;
  std::vector<std::uint8_t> a_;
  std::vector<std::uint8_t> b_;
  Status sort_status_ = Status::Ok();
};


}  // namespace

// Compares one index tree with the keys computed from the data. Memory
// stays bounded however large the table: two bits a record, and the
// sorts' memory of `options`.
Status CheckOne(Env& env, File& data, const TableDescription& description,
                const std::string& dbf_path, const std::string& path,
                const PreparedIndex& index, const TreeLayout& layout, std::uint32_t root_page,
                std::vector<std::string>* findings, const EngineOptions& options,
                bool judge_order) {
  // Trouble leaves this function in two ways: faults of the index go into `found` and the result
  // is still Ok, while a failure to read the data or to sort is returned as an error, since it
  // says nothing about the index.
  Findings found(index.label, findings);
  const KeyFormat& format = index.format;
  // Entries are judged against the records the file holds: a damaged header
  // count must not size the tables below.
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  // The test keeps a file shorter than its header from wrapping round in unsigned arithmetic; it
  // counts as holding no records.
  const std::uint64_t body = size > description.header_length ? size - description.header_length : 0;
  // The smaller count wins: a header that claims 1000 records of 50 bytes over a body of 5070
  // bytes gives min(1000, 101) = 101, and the 20 bytes left over are no record. The division needs
  // a record length above zero.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(description.record_count, body / description.record_length));
  const std::string scratch_dir = ScratchDirForReading(env, DirName(dbf_path));

  // The records the index should hold: those its FOR clause admits, and of
  // a unique index's equal keys only the first.
  RecordBits expected(count);
  // Which record comes first among equal keys is known only once the keys are sorted, so a unique
  // index costs a full sort here. For other indexes one pass marks each record that yields a key.
  if (format.unique) {
    KeySorter sorted(format, env, scratch_dir, count, options);
    TS_RETURN_IF_ERROR(SortKeys(data, description, index, nullptr, sorted));
    for (std::uint64_t i = 0; i < sorted.Size(); ++i) {
      const std::uint8_t* key = nullptr;
      std::uint32_t record = 0;
      TS_RETURN_IF_ERROR(sorted.Next(&key, &record));
      expected.Set(record);
    }
  } else {
    TS_RETURN_IF_ERROR(ForEachKey(data, description, index, nullptr,
                                  [&](const std::uint8_t*, std::uint32_t record) {
                                    expected.Set(record);
                                    return Status::Ok();
                                  }));
  }

  auto file = env.Open(path, OpenMode::kRead);
  if (!file.IsOk()) {
    found.Add(file.status().Message());
    return Status::Ok();
  }
  EntriesByRecord to_compare(env, scratch_dir, format.SortWidth(), count, options.sort_memory);
  JudgingVisitor walked(index, count, expected, found, to_compare, judge_order);
  const Status walk = WalkTree(*file.Value(), path, layout, root_page, walked, nullptr);
  // This has to be asked before `walk`: a sorter failure may end the walk as well, and would then
  // be put down as a fault of the tree.
  TS_RETURN_IF_ERROR(walked.SortStatus());
  // After a broken walk the later steps are left out, as the records behind the break would be
  // reported as missing though their entries may exist.
  if (!walk.IsOk()) {
    found.Add(walk.Message());
    return Status::Ok();
  }

  // Each entry's key against the key its record gives, in record order.
  TS_RETURN_IF_ERROR(to_compare.Finish());
  TS_ASSIGN_OR_RETURN(const std::uint8_t* entry, to_compare.Next());
  TS_RETURN_IF_ERROR(ForEachKey(
      data, description, index, nullptr,
      [&](const std::uint8_t* key, std::uint32_t record) -> Status {
        // This merges two streams in record order. With entries for records 2 and 5 and data keys
        // for 1, 2 and 5, record 1 takes nothing, record 2 is compared and moves `entry` on to 5,
        // and record 5 uses up the last, leaving `entry` null. An entry whose number is below
        // `record` got no key in this pass and is skipped uncompared.
        while (entry != nullptr && EntriesByRecord::Record(entry) <= record) {
          // Bytes are compared over the whole sort width, not by collation, so two keys that
          // merely sort alike still count as different.
          if (EntriesByRecord::Record(entry) == record &&
              std::memcmp(EntriesByRecord::Key(entry), key, format.SortWidth()) != 0) {
            found.Add("entry " + std::to_string(EntriesByRecord::Place(entry)) + " (record " +
                      std::to_string(record) + ", key " +
                      DescribeSortForm(format, EntriesByRecord::Key(entry)) +
                      "): the data gives the key " + DescribeSortForm(format, key));
          }
          TS_ASSIGN_OR_RETURN(entry, to_compare.Next());
        }
        return Status::Ok();
      }));

  std::size_t missing = 0;
  std::uint32_t first_missing = 0;
  // `record != 0` ends the loop when `count` is the largest 32-bit number: the increment then
  // wraps to 0, which would still be at most `count`.
  for (std::uint32_t record = 1; record <= count && record != 0; ++record) {
    if (expected.Test(record) && !walked.Seen().Test(record) && missing++ == 0) {
      first_missing = record;
    }
  }
  if (missing > 0) {
    found.Add(std::to_string(missing) + " records have no entry (the first: record " +
              std::to_string(first_missing) + ")");
  }
  return Status::Ok();
}


// What is wrong goes to `findings`, and what could not be judged or needs explaining goes to
// `notes`. An .MDX, .NDX or .NTX that does not open or prepare is a finding and the next index
// follows; an error status ends the whole check.
Status CheckIndexes(Env& env, File& data, const TableDescription& description,
                    const Family& family, std::vector<std::string>* findings,
                    std::vector<std::string>* notes, const EngineOptions& options) {
  TS_ASSIGN_OR_RETURN(CharacterKeys order,
                      DecideCharacterKeys(env, data, description, family, options));
  // Where the table's indexes refute the driver's model, they are judged by
  // it; without a model, character indexes are checked for all but their
  // order.
  const bool judge_order = order.order != nullptr || order.driver.Modelled();
  // judge_order is settled ahead of these branches, because they fill in order.order and would
  // make it true in every case.
  if (order.order == nullptr && judge_order) {
    order.order = order.driver.collation;
  } else if (order.order == nullptr) {
    notes->push_back(order.refusal.Detail() + "; the order of character keys was not checked");
    // Byte order only fills the place of the absent order, so that keys can still be built and
    // compared for equality; judge_order is false on this path.
    order.order = &collation::ByteOrder();
  } else if (!order.note.empty()) {
    notes->push_back(family.dbf + ": " + order.note);
  }
  const auto check = [&](const std::string& path, const PreparedIndex& index,
                         const TreeLayout& layout, std::uint32_t root_page) {
    // Numbers and dates have one order whatever the table's language, so theirs is judged even
    // where that of character keys is not.
    return CheckOne(env, data, description, family.dbf, path, index, layout, root_page, findings,
                    options,
                    judge_order || index.format.type != 'C');
  };
  const auto check_mdx = [&](const Result<MdxFile>& mdx) -> Status {
    if (!mdx.IsOk()) {
      findings->push_back(mdx.status().Message());
      return Status::Ok();
    }
    for (const MdxTag& tag : mdx->tags) {
      auto prepared = Prepare(MdxLabel(mdx.Value(), tag), tag.expression, tag.filter, tag.format,
                              description, order);
      if (!prepared.IsOk()) {
        findings->push_back(prepared.status().Message());
        continue;
      }
      TS_RETURN_IF_ERROR(check(mdx->path, prepared.Value(), tag.layout, tag.root_page));
    }
    return Status::Ok();
  };
  if (description.has_production_index && family.structural_cdx) {
    notes->push_back(*family.structural_cdx +
                     ": FoxPro's structural index, which the table header's flag names in "
                     "FoxPro's dialect");
    TS_RETURN_IF_ERROR(xbase::CheckCompactIndexFile(env, data, description,
                                                    *family.structural_cdx, findings, notes));
  } else if (description.has_production_index) {
    TS_RETURN_IF_ERROR(check_mdx(OpenMdx(env, family)));
  }
  for (const std::string& path : family.Adopted(NearbyIndex::Dialect::kMdx)) {
    TS_RETURN_IF_ERROR(check_mdx(OpenMdxAt(env, path)));
  }
  for (const auto dialect : {NearbyIndex::Dialect::kIdx, NearbyIndex::Dialect::kCdx}) {
    for (const std::string& path : family.Adopted(dialect)) {
      TS_RETURN_IF_ERROR(xbase::CheckCompactIndexFile(env, data, description, path, findings, notes));
    }
  }
  for (const Family::Missing& missing : family.missing) {
    if (EqualsIgnoreCase(Extension(BaseName(missing.path)), "NDX")) {
      findings->push_back(missing.Error().Message());
    }
  }
  for (const std::string& path : FamilyNdx(family)) {
    auto ndx = OpenNdx(env, path);
    if (!ndx.IsOk()) {
      findings->push_back(ndx.status().Message());
      continue;
    }
    auto prepared =
        Prepare(BaseName(ndx->path), ndx->expression, "", ndx->format, description, order);
    if (!prepared.IsOk()) {
      findings->push_back(prepared.status().Message());
      continue;
    }
    TS_RETURN_IF_ERROR(check(ndx->path, prepared.Value(), ndx->layout, ndx->root_page));
  }
  for (const std::string& path : family.Adopted(NearbyIndex::Dialect::kNtx)) {
    auto ntx = OpenNtx(env, path);
    if (!ntx.IsOk()) {
      findings->push_back(ntx.status().Message());
      continue;
    }
    auto prepared = Prepare(BaseName(ntx->path), ntx->expression, ntx->filter, ntx->format,
                            description, order);
    if (!prepared.IsOk()) {
      findings->push_back(prepared.status().Message());
      continue;
    }
    // An index kept in an order of its program's own is judged in all but
    // its order.
    const Status own_order = NtxKeepsByteOrder(env, ntx.Value());
    // CheckOne is called directly, because `check` would turn the judging of order on again: for
    // numeric keys in any case, for character keys whenever the table's order is known.
    if (!own_order.IsOk()) {
      notes->push_back(own_order.Detail() + "; its order was not checked");
      TS_RETURN_IF_ERROR(CheckOne(env, data, description, family.dbf, ntx->path, prepared.Value(),
                                  ntx->layout, ntx->root_page, findings, options,
                                  /*judge_order=*/false));
      continue;
    }
    TS_RETURN_IF_ERROR(check(ntx->path, prepared.Value(), ntx->layout, ntx->root_page));
  }
  return Status::Ok();
}

// Unlike in CheckIndexes, an index file that is present but cannot be read fails the whole call. A
// missing .NDX or production .MDX stays in the list with its path and no tags.
Result<std::vector<IndexFileTags>> ListIndexTags(Env& env, const TableDescription& description,
                                                 const Family& family) {
  std::vector<IndexFileTags> list;
  if (description.has_production_index && !family.structural_cdx) {
    IndexFileTags entry;
    if (family.mdx) {
      entry.path = *family.mdx;
      TS_ASSIGN_OR_RETURN(const MdxFile mdx, OpenMdx(env, family));
      for (const MdxTag& tag : mdx.tags) entry.tags.push_back(tag.Describe());
    } else if (const Family::Missing* missing = family.FindMissing("MDX")) {
      entry.path = missing->path;
    }
    list.push_back(std::move(entry));
  }
  for (const std::string& path : family.Adopted(NearbyIndex::Dialect::kMdx)) {
    IndexFileTags entry;
    entry.path = path;
    TS_ASSIGN_OR_RETURN(const MdxFile mdx, OpenMdxAt(env, path));
    for (const MdxTag& tag : mdx.tags) entry.tags.push_back(tag.Describe());
    list.push_back(std::move(entry));
  }
  for (const std::string& path : FamilyNdx(family)) {
    IndexFileTags entry;
    entry.path = path;
    TS_ASSIGN_OR_RETURN(const NdxFile ndx, OpenNdx(env, path));
    entry.tags.push_back(ndx.Describe());
    list.push_back(std::move(entry));
  }
  for (const std::string& path : family.Adopted(NearbyIndex::Dialect::kNtx)) {
    IndexFileTags entry;
    entry.path = path;
    TS_ASSIGN_OR_RETURN(const NtxFile ntx, OpenNtx(env, path));
    entry.tags.push_back(ntx.Describe());
    list.push_back(std::move(entry));
  }
  for (const Family::Missing& missing : family.missing) {
    if (EqualsIgnoreCase(Extension(BaseName(missing.path)), "NDX")) {
      list.push_back(IndexFileTags{missing.path, {}});
    }
  }
  return list;
}

// The answer is false when the table or the index cannot be opened, read or prepared, and when a
// fault is found. An error is returned only when the check itself fails, for instance in its
// sorting.
Result<bool> IndexHoldsTheRecords(Env& env, const std::string& index_path,
                                  const std::string& dbf_path, const EngineOptions& options) {
  auto data = env.Open(dbf_path, OpenMode::kRead);
  if (!data.IsOk()) return false;
  auto description = ProbeDbf(*data.Value());
  if (!description.IsOk()) return false;
  // Keys are compared, not ordered: byte order serves every table.
  CharacterKeys order = DriverCharacterKeys(description.Value(), dbf_path);
  order.order = &collation::ByteOrder();
  const auto holds = [&](const std::string& label, const std::string& expression,
                         const std::string& filter, const KeyFormat& format,
                         const TreeLayout& layout, std::uint32_t root_page) -> Result<bool> {
    auto prepared = Prepare(label, expression, filter, format, description.Value(), order);
    if (!prepared.IsOk()) return false;
    std::vector<std::string> faults;
    // Order is left out because byte order was put in above: a sound tree kept in a language's
    // order would seem wrong under it.
    TS_RETURN_IF_ERROR(CheckOne(env, *data.Value(), description.Value(), dbf_path, index_path,
                                prepared.Value(), layout, root_page, &faults, options,
                                /*judge_order=*/false));
    return faults.empty();
  };
  if (EqualsIgnoreCase(Extension(BaseName(index_path)), "NDX")) {
    auto ndx = OpenNdx(env, index_path);
    if (!ndx.IsOk()) return false;
    return holds(BaseName(index_path), ndx->expression, "", ndx->format, ndx->layout,
                 ndx->root_page);
  }
  if (EqualsIgnoreCase(Extension(BaseName(index_path)), "NTX")) {
    auto ntx = OpenNtx(env, index_path);
    if (!ntx.IsOk()) return false;
    return holds(BaseName(index_path), ntx->expression, ntx->filter, ntx->format, ntx->layout,
                 ntx->root_page);
  }
  auto mdx = OpenMdxAt(env, index_path);
  if (!mdx.IsOk()) return false;
  // Each tag has to hold, and the first that does not settles the answer; a file without tags
  // gives true.
  for (const MdxTag& tag : mdx->tags) {
    TS_ASSIGN_OR_RETURN(const bool tag_holds,
                        holds(MdxLabel(mdx.Value(), tag), tag.expression, tag.filter, tag.format,
                              tag.layout, tag.root_page));
    if (!tag_holds) return false;
  }
  return true;
}


}  // namespace engine::dbase
