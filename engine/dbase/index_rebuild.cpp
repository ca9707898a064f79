#include "engine/dbase/index_rebuild.h"
#include "engine/xbase/compact_check.h"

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
#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_tree.h"
#include "engine/xbase/key_expression.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/ndx.h"
#include "engine/dbase/ntx.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/core/key_evidence.h"
#include "engine/storage/early_sync.h"
#include "engine/base/names.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbase_family.h"

namespace engine::dbase {
namespace {

constexpr std::size_t kMaxFindingsPerIndex = 10;

// One index ready to be keyed: its parsed key and FOR expressions, and
// where its tree goes.
struct PreparedIndex {
  std::string label;  // "T0.MDX tag UNAME", "NAME.NDX"
  // The definition as stored: key and FOR expressions, and the key format
  // before an order is given to it.
  std::string expression;
  std::string filter_text;
  KeyFormat stored_format;
  KeyFormat format;
  std::optional<KeyExpression> key;
  std::optional<KeyExpression> filter;
  int mdx = -1;         // its .MDX in the plan, or -1
  std::size_t tag = 0;  // its tag there
  int ndx = -1;         // its .NDX in the plan, or -1
  int ntx = -1;         // its .NTX in the plan, or -1
};

Result<PreparedIndex> Prepare(const std::string& label, const std::string& expression,
                              const std::string& filter, const KeyFormat& format,
                              const TableDescription& description, const CharacterKeys& order) {
  PreparedIndex prepared;
  prepared.label = label;
  prepared.expression = expression;
  prepared.filter_text = filter;
  prepared.stored_format = format;
  prepared.format = OrderedFormat(format, order);
  const collation::Collation* cases = order.cases;
  auto key = KeyExpression::Parse(expression, description.fields, cases);
  if (!key.IsOk()) {
    return Status::Error(kUnsupportedExpression, label + ": " + key.status().Detail());
  }
  TS_RETURN_IF_ERROR(CheckKeyFormat(format, key->Type(), label + " (" + expression + ")"));
  if (format.type == 'C' && format.file_kind != IndexFileKind::kNtx && order.order == nullptr) {
    return Status::Error(order.refusal.Code(), label + ": " + order.refusal.Detail());
  }
  prepared.key = std::move(key).Value();
  if (!filter.empty()) {
    auto parsed = KeyExpression::Parse(filter, description.fields, cases);
    if (!parsed.IsOk()) {
      return Status::Error(kUnsupportedExpression,
                           label + ": FOR clause: " + parsed.status().Detail());
    }
    if (parsed->Type() != KeyValueType::kLogical) {
      return Status::Error(kUnsupportedExpression,
                           label + ": FOR clause \"" + filter + "\" is not logical");
    }
    prepared.filter = std::move(parsed).Value();
  }
  return prepared;
}

// Everything a rebuild or check needs, read and parsed before any file is
// staged.
struct IndexPlan {
  // The production .MDX first (when the table has one), then the others
  // that belong to the table.
  std::vector<MdxFile> mdx;
  // The .INF's .NDX files, then the others that belong to the table.
  std::vector<NdxFile> ndx;
  // The Clipper indexes that belong to the table.
  std::vector<NtxFile> ntx;
  // Each .MDX's tags in order, then each .NDX, then each .NTX.
  std::vector<PreparedIndex> indexes;

  std::string Path(const PreparedIndex& index) const {
    return index.mdx >= 0 ? mdx[index.mdx].path
           : index.ndx >= 0 ? ndx[index.ndx].path
                            : ntx[index.ntx].path;
  }
  const TreeLayout& Layout(const PreparedIndex& index) const {
    return index.mdx >= 0 ? mdx[index.mdx].tags[index.tag].layout
           : index.ndx >= 0 ? ndx[index.ndx].layout
                            : ntx[index.ntx].layout;
  }
  std::uint32_t RootPage(const PreparedIndex& index) const {
    return index.mdx >= 0 ? mdx[index.mdx].tags[index.tag].root_page
           : index.ndx >= 0 ? ndx[index.ndx].root_page
                            : ntx[index.ntx].root_page;
  }
};

// The family's production index, read; the family tells when it is missing.
Result<MdxFile> OpenMdx(Env& env, const Family& family) {
  if (!family.mdx) {
    if (const Family::Missing* missing = family.FindMissing("MDX")) return missing->Error();
    return Status::Error(kFileNotFound, family.dbf + ": the table has no production index");
  }
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(*family.mdx, OpenMode::kRead));
  return ReadMdx(*file, *family.mdx);
}

Result<MdxFile> OpenMdxAt(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  return ReadMdx(*file, path);
}

Result<NdxFile> OpenNdx(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  return ReadNdx(*file, path);
}

Result<NtxFile> OpenNtx(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  return ReadNtx(*file, path);
}

// The first entry of a tree out of byte order (descending: reversed), or 0.
class ByteOrderVisitor : public TreeVisitor {
 public:
  explicit ByteOrderVisitor(const KeyFormat& format) : format_(format), previous_(format.length) {}
  Status Entry(const std::uint8_t* key, std::uint32_t) override {
    ++entries_;
    if (entries_ > 1 && first_out_ == 0) {
      const int c = std::memcmp(previous_.data(), key, format_.length);
      if (format_.descending ? c < 0 : c > 0) first_out_ = entries_;
    }
    std::memcpy(previous_.data(), key, format_.length);
    return Status::Ok();
  }
  void Separator(const std::uint8_t*, const std::uint8_t*, std::uint64_t) override {}
  void Fault(const std::string&) override {}
  std::uint64_t FirstOut() const { return first_out_; }

 private:
  const KeyFormat& format_;
  std::vector<std::uint8_t> previous_;
  std::uint64_t entries_ = 0;
  std::uint64_t first_out_ = 0;
};

// Ok when the .NTX keeps its keys in byte order, the order it is rebuilt
// in. Clipper programs may keep an index in a language order of their own
// (a nation module), which no model holds: such an index is refused rather
// than rewritten in another order. One that cannot be walked shows none.
Status NtxKeepsByteOrder(Env& env, const NtxFile& ntx) {
  auto file = env.Open(ntx.path, OpenMode::kRead);
  if (!file.IsOk()) return file.status();
  ByteOrderVisitor visitor(ntx.format);
  if (!WalkNtxTree(*file.Value(), ntx.path, ntx.layout, ntx.root_page, visitor).IsOk() ||
      visitor.FirstOut() == 0) {
    return Status::Ok();
  }
  return Status::Error(kUnsupportedSortOrder,
                       ntx.path + ": entry " + std::to_string(visitor.FirstOut()) +
                           " is out of byte order: the program that wrote this Clipper index "
                           "kept it in an order of its own, which no model holds, so it cannot "
                           "be rebuilt as it was");
}

std::string MdxLabel(const MdxFile& mdx, const MdxTag& tag) {
  return BaseName(mdx.path) + " tag " + tag.name;
}

// Adds the tags of the plan's last .MDX.
Status PrepareMdx(const TableDescription& description, const CharacterKeys& order, IndexPlan& plan) {
  const MdxFile& mdx = plan.mdx.back();
  for (std::size_t t = 0; t < mdx.tags.size(); ++t) {
    const MdxTag& tag = mdx.tags[t];
    TS_ASSIGN_OR_RETURN(PreparedIndex prepared,
                        Prepare(MdxLabel(mdx, tag), tag.expression, tag.filter, tag.format,
                                description, order));
    prepared.mdx = static_cast<int>(plan.mdx.size() - 1);
    prepared.tag = t;
    plan.indexes.push_back(std::move(prepared));
  }
  return Status::Ok();
}

// The .NDX files of the family: the .INF's, then the nearby ones that
// belong to the table.
std::vector<std::string> FamilyNdx(const Family& family) {
  std::vector<std::string> paths = family.ndx;
  for (const std::string& path : family.Adopted(NearbyIndex::Dialect::kNdx)) paths.push_back(path);
  return paths;
}

Result<IndexPlan> PlanIndexes(Env& env, const TableDescription& description,
                              const Family& family, const CharacterKeys& order) {
  IndexPlan plan;
  // FoxPro's structural .CDX in place of the .MDX is structural_cdx.h's.
  if (description.has_production_index && !family.structural_cdx) {
    TS_ASSIGN_OR_RETURN(MdxFile mdx, OpenMdx(env, family));
    plan.mdx.push_back(std::move(mdx));
    TS_RETURN_IF_ERROR(PrepareMdx(description, order, plan));
  }
  for (const std::string& path : family.Adopted(NearbyIndex::Dialect::kMdx)) {
    TS_ASSIGN_OR_RETURN(MdxFile mdx, OpenMdxAt(env, path));
    plan.mdx.push_back(std::move(mdx));
    TS_RETURN_IF_ERROR(PrepareMdx(description, order, plan));
  }
  if (const Family::Missing* missing = family.FindMissing("NDX")) return missing->Error();
  for (const std::string& path : FamilyNdx(family)) {
    TS_ASSIGN_OR_RETURN(NdxFile ndx, OpenNdx(env, path));
    TS_ASSIGN_OR_RETURN(PreparedIndex prepared,
                        Prepare(BaseName(ndx.path), ndx.expression, "", ndx.format, description,
                                order));
    plan.ndx.push_back(std::move(ndx));
    prepared.ndx = static_cast<int>(plan.ndx.size() - 1);
    plan.indexes.push_back(std::move(prepared));
  }
  for (const std::string& path : family.Adopted(NearbyIndex::Dialect::kNtx)) {
    TS_ASSIGN_OR_RETURN(NtxFile ntx, OpenNtx(env, path));
    if (const Status own_order = NtxKeepsByteOrder(env, ntx); !own_order.IsOk()) {
      return Status::Error(own_order.Code(), own_order.Detail() + "; nothing was changed");
    }
    TS_ASSIGN_OR_RETURN(PreparedIndex prepared,
                        Prepare(BaseName(ntx.path), ntx.expression, ntx.filter, ntx.format,
                                description, order));
    plan.ntx.push_back(std::move(ntx));
    prepared.ntx = static_cast<int>(plan.ntx.size() - 1);
    plan.indexes.push_back(std::move(prepared));
  }
  return plan;
}

// Streams the table's records and hands the key of each that passes the
// FOR clause, with its record number, to `add`, in record order.
// Reads the records that `feed` announces, as it announces them, and hands
// each to `visit` with its number, in record order.
Status ForEachFedRecord(File& data, const TableDescription& description, RecordFeed& feed,
                        const std::function<Status(std::uint64_t, std::uint8_t*)>& visit) {
  constexpr std::size_t kChunkBytes = 1 << 20;
  const std::uint64_t length = description.record_length;
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kChunkBytes / length);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(per_chunk * length));
  std::uint64_t done = 0;
  while (true) {
    TS_ASSIGN_OR_RETURN(const RecordFeed::State state, feed.WaitBeyond(done));
    while (done < state.records) {
      const std::uint64_t count = std::min(per_chunk, state.records - done);
      TS_RETURN_IF_ERROR(ReadExactly(data, description.header_length + done * length,
                                     chunk.data(), static_cast<std::size_t>(count * length),
                                     "records"));
      for (std::uint64_t i = 0; i < count; ++i) {
        TS_RETURN_IF_ERROR(visit(done + i + 1, chunk.data() + i * length));
      }
      done += count;
    }
    if (state.ended) return Status::Ok();
  }
}

// Streams the table's records (those `feed` announces, when there is one)
// and hands the key of each that passes the FOR clause, with its record
// number, to `add`, in record order.
template <typename Add>
Status ForEachKey(File& data, const TableDescription& description, const PreparedIndex& index,
                  RecordFeed* feed, Add add) {
  std::vector<std::uint8_t> sort_form(index.format.SortWidth());
  const auto visit = [&](std::uint64_t number, std::uint8_t* bytes) -> Status {
    const std::span<const std::uint8_t> record(bytes, description.record_length);
    if (index.filter) {
      TS_ASSIGN_OR_RETURN(const KeyValue keep, index.filter->Evaluate(record));
      if (!keep.logical) return Status::Ok();
    }
    TS_ASSIGN_OR_RETURN(const KeyValue value, index.key->Evaluate(record));
    SortFormFromValue(index.format, value, sort_form.data());
    return add(sort_form.data(), static_cast<std::uint32_t>(number));
  };
  if (feed != nullptr) return ForEachFedRecord(data, description, *feed, visit);
  return ForEachRecord(data, description, RecordScope::kCounted, visit);
}

// The keys of the index sorted for a rebuild, in bounded memory.
Status SortKeys(File& data, const TableDescription& description, const PreparedIndex& index,
                RecordFeed* feed, KeySorter& keys) {
  TS_RETURN_IF_ERROR(ForEachKey(data, description, index, feed,
                                [&](const std::uint8_t* key, std::uint32_t record) {
                                  return keys.Add(key, record);
                                }));
  return keys.Finish();
}

// Sorts the keys of each of `indexes` and hands them, in their order, to
// `write` on the calling thread. The sorts run on two threads, and at most
// two indexes' keys are held at a time (each sort within the options'
// sort memory), so
// that the memory stays bounded however many indexes there are. With a
// `feed`, the records are keyed as they arrive while `produce`, on the
// calling thread, writes them and then ends the feed. The first error
// stops the rest.
Status SortEachInOrder(Env& env, File& data, const TableDescription& description,
                       const std::vector<const PreparedIndex*>& indexes,
                       const std::string& scratch_dir, RecordFeed* feed,
                       const std::function<Status()>& produce,
                       const std::function<Status(std::size_t, KeySorter&)>& write,
                       const EngineOptions& options) {
  const std::size_t count = indexes.size();
  const auto sort = [&](std::size_t i) {
    auto keys = std::make_unique<KeySorter>(indexes[i]->format, env, scratch_dir,
                                            description.record_count, options);
    Status status = SortKeys(data, description, *indexes[i], feed, *keys);
    return std::make_pair(std::move(status), std::move(keys));
  };
  // On one thread the records are written first, then each index keyed.
  if ((count < 2 && feed == nullptr) || options.threads < 2) {
    if (produce) TS_RETURN_IF_ERROR(produce());
    for (std::size_t i = 0; i < count; ++i) {
      auto [status, keys] = sort(i);
      TS_RETURN_IF_ERROR(status);
      TS_RETURN_IF_ERROR(write(i, *keys));
    }
    return Status::Ok();
  }
  options.Took(&PathsTaken::sorts_on_threads);
  const std::size_t held_most = options.threads;  // sorts held at a time, and their threads
  struct Sorted {
    bool done = false;
    Status status;
    std::unique_ptr<KeySorter> keys;
  };
  std::vector<Sorted> sorted(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // the next index to sort
  std::size_t held = 0;  // sorts started and not yet written
  bool stop = false;
  const auto work = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stop || next == count || held < held_most; });
      if (stop || next == count) return;
      const std::size_t i = next++;
      ++held;
      lock.unlock();
      auto [status, keys] = sort(i);
      lock.lock();
      sorted[i] = {true, std::move(status), std::move(keys)};
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // Ends the feed, stops and joins the threads whichever way this returns.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    RecordFeed* feed;
    ~Joiner() {
      if (feed != nullptr) feed->End(Status::Error(kInvalidParameter, "the rebuild stopped"));
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      changed.notify_all();
      for (std::thread& thread : threads) thread.join();
    }
  } joiner{threads, mutex, changed, stop, feed};
  for (std::size_t t = 0; t < std::min(held_most, count); ++t) threads.emplace_back(work);
  if (produce) TS_RETURN_IF_ERROR(produce());
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<KeySorter> keys;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return sorted[i].done; });
      TS_RETURN_IF_ERROR(sorted[i].status);
      keys = std::move(sorted[i].keys);
    }
    TS_RETURN_IF_ERROR(write(i, *keys));
    keys.reset();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      --held;
    }
    changed.notify_all();
  }
  return Status::Ok();
}

std::tm Today() {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  return today;
}

// Collects what one walk finds wrong with an index, capped.
class Findings {
 public:
  Findings(std::string label, std::vector<std::string>* out) : label_(std::move(label)), out_(out) {}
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

  Status Entry(const std::uint8_t* stored, std::uint32_t record) override {
    ++entries_;
    std::fill(key_.begin(), key_.end(), 0);
    if (!SortFormFromStored(format_, stored, key_.data())) {
      findings_.Add("entry " + std::to_string(entries_) + " (record " + std::to_string(record) +
                    ") holds an undecodable key");
    }
    const std::string where = "entry " + std::to_string(entries_) + " (record " +
                              std::to_string(record) + ", key " +
                              DescribeSortForm(format_, key_.data()) + ")";
    if (entries_ > 1) {
      const int c = CompareSortForms(format_, previous_.data(), key_.data());
      if (c > 0 && judge_order_) {
        findings_.Add(where + " is out of order" +
                      (format_.type == 'C' ? " (" + OrderName(format_.order) + ")" : ""));
      }
      if (c == 0 && format_.unique) findings_.Add(where + " repeats the key of a unique index");
    }
    previous_.swap(key_);
    if (record == 0 || record > count_) {
      findings_.Add(where + " points past the table's " + std::to_string(count_) + " records");
      return Status::Ok();
    }
    if (seen_.Test(record)) {
      findings_.Add(where + ": the record is indexed twice");
      return Status::Ok();
    }
    seen_.Set(record);
    if (!expected_.Test(record)) {
      findings_.Add(where + " should not be in the index (" +
                    (index_.filter ? std::string("its FOR clause excludes it")
                                   : std::string("an earlier record has the same key")) +
                    ")");
      return Status::Ok();
    }
    sort_status_ = to_compare_.Add(record, entries_, previous_.data());
    return sort_status_;
  }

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

// Compares one index tree with the keys computed from the data. Memory
// stays bounded however large the table: two bits a record, and the
// sorts' memory of `options`.
Status CheckOne(Env& env, File& data, const TableDescription& description,
                const std::string& dbf_path, const std::string& path,
                const PreparedIndex& index, const TreeLayout& layout, std::uint32_t root_page,
                std::vector<std::string>* findings, const EngineOptions& options,
                bool judge_order = true) {
  Findings found(index.label, findings);
  const KeyFormat& format = index.format;
  // Entries are judged against the records the file holds: a damaged header
  // count must not size the tables below.
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  const std::uint64_t body = size > description.header_length ? size - description.header_length : 0;
  const auto count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(description.record_count, body / description.record_length));
  const std::string scratch_dir = ScratchDirForReading(env, DirName(dbf_path));

  // The records the index should hold: those its FOR clause admits, and of
  // a unique index's equal keys only the first.
  RecordBits expected(count);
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
  TS_RETURN_IF_ERROR(walked.SortStatus());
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
        while (entry != nullptr && EntriesByRecord::Record(entry) <= record) {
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

// What a walk of a tree shows of how its character keys were kept: which
// of several orders they ascend in (descending tags: descend; equal keys
// allowed), and the first entry out of each; and whether any key holds a
// byte that each of several case tables would have changed, where the key
// expression calls UPPER() or LOWER() alone.
class KeyingVisitor : public TreeVisitor {
 public:
  KeyingVisitor(const KeyFormat& format, const std::vector<const collation::Collation*>& orders,
                const std::vector<const collation::Collation*>& case_tables,
                KeyExpression::CaseUse case_use)
      : case_tables_(case_tables), case_use_(case_use), clean_(case_tables.size(), true) {
    for (const collation::Collation* order : orders) {
      KeyFormat ordered = format;
      ordered.order = order;
      orders_.push_back({ordered, std::vector<std::uint8_t>(ordered.SortWidth()),
                         std::vector<std::uint8_t>(ordered.SortWidth()), 0});
    }
    length_ = format.length;
  }

  Status Entry(const std::uint8_t* stored, std::uint32_t) override {
    ++entries_;
    for (Order& o : orders_) {
      if (o.first_out != 0) continue;
      SortFormFromStored(o.format, stored, o.key.data());
      if (entries_ > 1 && CompareSortForms(o.format, o.previous.data(), o.key.data()) > 0) {
        o.first_out = entries_;
      }
      o.previous.swap(o.key);
    }
    if (case_use_ == KeyExpression::CaseUse::kUpper || case_use_ == KeyExpression::CaseUse::kLower) {
      const bool upper = case_use_ == KeyExpression::CaseUse::kUpper;
      for (std::size_t m = 0; m < case_tables_.size(); ++m) {
        if (!clean_[m]) continue;
        const collation::Collation& cases = *case_tables_[m];
        for (std::size_t b = 0; b < length_ && clean_[m]; ++b) {
          const std::uint8_t byte = stored[b];
          clean_[m] = (upper ? cases.Upper(byte) : cases.Lower(byte)) == byte;
        }
      }
    }
    return Status::Ok();
  }
  void Separator(const std::uint8_t*, const std::uint8_t*, std::uint64_t) override {}
  void Fault(const std::string&) override { faulted_ = true; }

  bool Faulted() const { return faulted_; }
  // The first entry out of the i-th order, 0 when none is.
  std::uint64_t FirstOut(std::size_t i) const { return orders_[i].first_out; }
  bool Clean(std::size_t m) const { return clean_[m]; }

 private:
  struct Order {
    KeyFormat format;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> previous;
    std::uint64_t first_out;
  };
  std::vector<Order> orders_;
  std::vector<const collation::Collation*> case_tables_;
  KeyExpression::CaseUse case_use_;
  std::vector<bool> clean_;
  std::size_t length_ = 0;
  std::uint64_t entries_ = 0;
  bool faulted_ = false;
};

// One character index of the table as a witness of how its keys were kept
// (engine/core/key_evidence.h). Its tree is walked once, for every order
// and case table at a time; whether its entries are exactly the records'
// keys is proved only when a convention depends on it, under the case
// tables in question, since that reads the whole table.
class IndexWitness : public KeyWitness {
 public:
  struct Context {
    Env& env;
    File& data;
    const TableDescription& description;
    const std::string& dbf_path;
    const CharacterKeys& driver_keys;
    const EngineOptions& options;
    std::vector<const collation::Collation*> orders;
    std::vector<const collation::Collation*> case_tables;
  };

  IndexWitness(const Context& context, const PreparedIndex& index, std::string path,
               const TreeLayout& layout, std::uint32_t root_page)
      : context_(context), index_(index), path_(std::move(path)), layout_(layout),
        root_page_(root_page) {}

  // Walks the tree; an index that cannot be read or walked stays silent.
  void Walk() {
    auto file = context_.env.Open(path_, OpenMode::kRead);
    if (!file.IsOk()) return;
    auto parsed = KeyExpression::Parse(index_.expression, context_.description.fields);
    if (!parsed.IsOk()) return;
    case_use_ = parsed->CaseFunctions();
    KeyingVisitor visitor(index_.format, context_.orders, context_.case_tables, case_use_);
    if (!WalkTree(*file.Value(), path_, layout_, root_page_, visitor, nullptr).IsOk() ||
        visitor.Faulted()) {
      return;
    }
    for (std::size_t i = 0; i < context_.orders.size(); ++i) first_out_.push_back(visitor.FirstOut(i));
    for (std::size_t m = 0; m < context_.case_tables.size(); ++m) {
      // Where both UPPER() and LOWER() shape the keys, no byte tells:
      // the driver's tables are taken until the entries say otherwise.
      clean_.push_back(case_use_ == KeyExpression::CaseUse::kBoth ? m == 0 : visitor.Clean(m));
    }
  }

  std::string Label() const override { return index_.label; }

  Result<Testimony> Tell(const KeyConvention& convention) override {
    if (first_out_.empty()) return Testimony::kSilent;
    const std::size_t o = OrderAt(convention.order), m = CasesAt(convention.cases);
    if (first_out_[o] == 0 && clean_[m]) return Testimony::kFits;
    bool any = false;
    for (std::size_t k = 0; k < context_.case_tables.size() && !any; ++k) {
      TS_ASSIGN_OR_RETURN(any, Sound(k));
    }
    if (!any) return Testimony::kSilent;
    TS_ASSIGN_OR_RETURN(const bool sound, Sound(m));
    return sound && first_out_[o] == 0 ? Testimony::kFits : Testimony::kContradicts;
  }

  std::string Against(const KeyConvention& convention) override {
    const std::size_t o = OrderAt(convention.order), m = CasesAt(convention.cases);
    if (!first_out_.empty() && first_out_[o] != 0) {
      return "entry " + std::to_string(first_out_[o]) + " is out of order under " +
             OrderName(convention.order);
    }
    if (m < sound_.size() && sound_[m] && !*sound_[m]) {
      return "its keys are not those the records give with " +
             DescribeCases(convention.cases);
    }
    return "it does not fit " + convention.Describe();
  }

 private:
  std::size_t OrderAt(const collation::Collation* order) const {
    for (std::size_t i = 0; i < context_.orders.size(); ++i) {
      if (context_.orders[i] == order) return i;
    }
    return 0;
  }
  std::size_t CasesAt(const collation::Collation* cases) const {
    for (std::size_t i = 0; i < context_.case_tables.size(); ++i) {
      if (context_.case_tables[i] == cases) return i;
    }
    return 0;
  }

  // True when the entries are exactly the keys the records give under the
  // m-th case tables; their order is not judged.
  Result<bool> Sound(std::size_t m) {
    // Keys that no case function shapes are the same under every table.
    if (case_use_ == KeyExpression::CaseUse::kNone) m = 0;
    if (sound_.size() < context_.case_tables.size()) sound_.resize(context_.case_tables.size());
    if (!sound_[m]) {
      CharacterKeys keys = context_.driver_keys;
      keys.order = &collation::ByteOrder();
      keys.cases = context_.case_tables[m];
      auto prepared = Prepare(index_.label, index_.expression, index_.filter_text,
                              index_.stored_format, context_.description, keys);
      if (!prepared.IsOk()) {
        sound_[m] = false;
      } else {
        std::vector<std::string> faults;
        TS_RETURN_IF_ERROR(CheckOne(context_.env, context_.data, context_.description,
                                    context_.dbf_path, path_, prepared.Value(), layout_,
                                    root_page_, &faults, context_.options,
                                    /*judge_order=*/false));
        sound_[m] = faults.empty();
      }
    }
    if (case_use_ == KeyExpression::CaseUse::kNone) {
      for (auto& each : sound_) each = sound_[0];
    }
    return *sound_[m];
  }

  const Context& context_;
  const PreparedIndex& index_;
  std::string path_;
  TreeLayout layout_;
  std::uint32_t root_page_;
  KeyExpression::CaseUse case_use_ = KeyExpression::CaseUse::kNone;
  std::vector<std::uint64_t> first_out_;  // empty: silent
  std::vector<bool> clean_;
  std::vector<std::optional<bool>> sound_;
};

}  // namespace

std::string CharacterKeys::Describe() const {
  std::string text = driver.Label();
  if (driver.kind == LanguageDriver::Kind::kDriver && driver.collation == nullptr) {
    return text + ": not modelled; character keys cannot be ordered";
  }
  if (order == nullptr) return text + ": " + refusal.Detail();
  text += ": " + KeyConvention{order, cases, cases == driver.collation}.Describe();
  if (!note.empty()) text += " (" + note + ")";
  return text;
}

KeyFormat OrderedFormat(KeyFormat format, const CharacterKeys& order) {
  // An .NTX's keys are strings in byte order whatever the table's driver.
  if (format.type == 'C') {
    format.order = format.file_kind == IndexFileKind::kNtx ? &collation::ByteOrder() : order.order;
  }
  return format;
}

Status OrderFollowed(const CharacterKeys& order) {
  return order.note.empty() ? Status::Ok() : Status(kOk, order.note);
}

Status RebuildSucceeded(const CharacterKeys& order, const Family& family) {
  std::string note = order.note;
  const std::string nearby = NearbyIndexNote(family);
  if (!nearby.empty()) note += (note.empty() ? "" : "; ") + nearby;
  return note.empty() ? Status::Ok() : Status(kOk, note);
}

CharacterKeys DriverCharacterKeys(const TableDescription& description,
                                  const std::string& dbf_path) {
  CharacterKeys result;
  result.driver = LanguageDriverOf(description);
  result.order = result.driver.collation;
  result.cases = result.driver.collation;
  if (!result.driver.Modelled()) {
    result.refusal = Status::Error(
        kUnsupportedSortOrder, dbf_path + ": language driver " + result.driver.Label() +
                                   " names a sort order no model holds; its character keys "
                                   "cannot be ordered");
  }
  return result;
}

Result<CharacterKeys> DecideCharacterKeys(Env& env, File& data,
                                          const TableDescription& description,
                                          const Family& family, const EngineOptions& options) {
  CharacterKeys result = DriverCharacterKeys(description, family.dbf);
  const LanguageDriver& driver = result.driver;
  if (!driver.Modelled()) return result;
  const std::vector<KeyConvention> conventions = KnownConventions(driver.collation);
  if (conventions.size() < 2) return result;  // nothing to weigh

  auto plan = PlanIndexes(env, description, family, result);
  if (!plan.IsOk()) return result;  // the rebuild or check tells what is wrong
  IndexWitness::Context context{env, data, description, family.dbf, result, options, {}, {}};
  for (const KeyConvention& convention : conventions) {
    for (auto* list : {&context.orders, &context.case_tables}) {
      const collation::Collation* c = list == &context.orders ? convention.order : convention.cases;
      if (std::find(list->begin(), list->end(), c) == list->end()) list->push_back(c);
    }
  }
  std::vector<std::unique_ptr<IndexWitness>> witnesses;
  for (const PreparedIndex& index : plan->indexes) {
    if (index.format.type != 'C' || index.format.file_kind == IndexFileKind::kNtx) continue;
    witnesses.push_back(std::make_unique<IndexWitness>(context, index, plan->Path(index),
                                                       plan->Layout(index),
                                                       plan->RootPage(index)));
  }
  // The trees are walked two at a time on two threads.
  {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i = next++; i < witnesses.size(); i = next++) witnesses[i]->Walk();
    };
    std::vector<std::thread> helpers;
    if (witnesses.size() > 1 && options.threads > 1) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
  }
  std::vector<KeyWitness*> heard;
  for (const auto& witness : witnesses) heard.push_back(witness.get());
  TS_ASSIGN_OR_RETURN(const KeyVerdict verdict, WeighKeyEvidence(conventions, 0, heard));
  if (!verdict.refusal.IsOk()) {
    result.order = nullptr;
    result.refusal = Status::Error(kUnsupportedSortOrder,
                                   family.dbf + ": " + verdict.refusal.Detail() +
                                       "; language driver " + driver.Label() + ", its model " +
                                       OrderName(driver.collation));
    return result;
  }
  result.order = conventions[verdict.followed].order;
  result.cases = conventions[verdict.followed].cases;
  result.note = verdict.note;
  return result;
}

Status SortIndexKeys(File& data, const TableDescription& description, const CharacterKeys& order,
                     const KeyFormat& format, const std::string& expression,
                     const std::string& filter, KeySorter& keys) {
  TS_ASSIGN_OR_RETURN(const PreparedIndex index,
                      Prepare(expression, expression, filter, format, description, order));
  return SortKeys(data, description, index, nullptr, keys);
}

namespace {

// Stages every index of `family` rebuilt, the .MDX's tags first, then the
// .NDX files; with a `feed`, while `produce` writes the records.
Status StageIndexes(Env& env, File& data, const TableDescription& description,
                    const Family& family, const CharacterKeys& order, FamilyCommit& commit,
                    RecordFeed* feed, const std::function<Status()>& produce,
                    const EngineOptions& options) {
  TS_ASSIGN_OR_RETURN(const IndexPlan plan, PlanIndexes(env, description, family, order));
  std::vector<const PreparedIndex*> indexes;
  for (const PreparedIndex& index : plan.indexes) indexes.push_back(&index);
  // One .MDX is written at a time, tag by tag.
  std::optional<MdxWriter> mdx;
  File* mdx_out = nullptr;
  const auto start_mdx = [&](const MdxFile& file) -> Status {
    TS_ASSIGN_OR_RETURN(mdx_out, commit.Stage(file.path));
    mdx.emplace(*mdx_out, file);
    return Status::Ok();
  };
  // The trees written so far go to the disk while the next are sorted,
  // once they are large.
  EarlySync early_sync(options);
  TS_RETURN_IF_ERROR(SortEachInOrder(
      env, data, description, indexes, DirName(family.dbf), feed, produce,
      [&](std::size_t i, KeySorter& keys) -> Status {
        const PreparedIndex& index = *indexes[i];
        if (index.ntx >= 0) {
          const NtxFile& ntx = plan.ntx[index.ntx];
          TS_ASSIGN_OR_RETURN(File* out, commit.Stage(ntx.path));
          return WriteNtx(*out, ntx, keys);
        }
        if (index.ndx >= 0) {
          const NdxFile& ndx = plan.ndx[index.ndx];
          TS_ASSIGN_OR_RETURN(File* out, commit.Stage(ndx.path));
          return WriteNdx(*out, ndx, keys);
        }
        const MdxFile& file = plan.mdx[index.mdx];
        if (index.tag == 0) TS_RETURN_IF_ERROR(start_mdx(file));
        TS_RETURN_IF_ERROR(mdx->AddTag(keys));
        if (index.tag + 1 < file.tags.size()) {
          const auto size = mdx_out->Size();
          if (size.IsOk() && early_sync.Large(size.Value())) early_sync.Start({mdx_out});
          return Status::Ok();
        }
        TS_RETURN_IF_ERROR(early_sync.Wait());
        return mdx->Finish(Today());
      },
      options));
  for (const MdxFile& file : plan.mdx) {
    if (!file.tags.empty()) continue;  // an index without tags
    TS_RETURN_IF_ERROR(start_mdx(file));
    TS_RETURN_IF_ERROR(mdx->Finish(Today()));
  }
  return early_sync.Wait();
}

}  // namespace

Status StageRebuiltIndexes(Env& env, File& data, const TableDescription& description,
                           const Family& family, const CharacterKeys& order, FamilyCommit& commit,
                           const EngineOptions& options) {
  return StageIndexes(env, data, description, family, order, commit, nullptr, nullptr, options);
}

Status StageIndexesWhileWriting(Env& env, File& data, const TableDescription& description,
                                const Family& family, const CharacterKeys& order,
                                FamilyCommit& commit, RecordFeed& feed,
                                const std::function<Status()>& write_records,
                                const EngineOptions& options) {
  return StageIndexes(
      env, data, description, family, order, commit, &feed,
      [&] {
        Status status = write_records();
        feed.End(status);
        return status;
      },
      options);
}

void RecordFeed::Publish(std::uint64_t records) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (records <= records_) return;
    records_ = records;
  }
  changed_.notify_all();
}

void RecordFeed::End(const Status& status) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    failure_ = status;
  }
  changed_.notify_all();
}

Result<RecordFeed::State> RecordFeed::WaitBeyond(std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || records_ > seen; });
  if (ended_ && !failure_.IsOk()) return failure_;
  return State{records_, ended_};
}

Status CheckIndexes(Env& env, File& data, const TableDescription& description,
                    const Family& family, std::vector<std::string>* findings,
                    std::vector<std::string>* notes, const EngineOptions& options) {
  TS_ASSIGN_OR_RETURN(CharacterKeys order,
                      DecideCharacterKeys(env, data, description, family, options));
  // Where the table's indexes refute the driver's model, they are judged by
  // it; without a model, character indexes are checked for all but their
  // order.
  const bool judge_order = order.order != nullptr || order.driver.Modelled();
  if (order.order == nullptr && judge_order) {
    order.order = order.driver.collation;
  } else if (order.order == nullptr) {
    notes->push_back(order.refusal.Detail() + "; the order of character keys was not checked");
    order.order = &collation::ByteOrder();
  } else if (!order.note.empty()) {
    notes->push_back(family.dbf + ": " + order.note);
  }
  const auto check = [&](const std::string& path, const PreparedIndex& index,
                         const TreeLayout& layout, std::uint32_t root_page) {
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
  for (const MdxTag& tag : mdx->tags) {
    TS_ASSIGN_OR_RETURN(const bool tag_holds,
                        holds(MdxLabel(mdx.Value(), tag), tag.expression, tag.filter, tag.format,
                              tag.layout, tag.root_page));
    if (!tag_holds) return false;
  }
  return true;
}

}  // namespace engine::dbase
