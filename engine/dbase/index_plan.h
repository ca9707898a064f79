// What the index files of a dBASE table family hold, read and prepared for
// the rebuild, the check and the order evidence (index_rebuild.cpp,
// index_check.cpp, key_order_evidence.cpp), and the scheduler that keys
// and sorts them on two threads (index_scheduler.cpp). Internal to those
// files; index_rebuild.h is the interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/core/engine_options.h"
#include "engine/dbase/dbase_family.h"
#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/dbase/index_tree.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/ndx.h"
#include "engine/dbase/ntx.h"
#include "engine/xbase/key_expression.h"
#include "engine/xbase/record_stream.h"

namespace engine::dbase {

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
                              const TableDescription& description, const CharacterKeys& order);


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
Result<MdxFile> OpenMdx(Env& env, const Family& family);

Result<MdxFile> OpenMdxAt(Env& env, const std::string& path);

Result<NdxFile> OpenNdx(Env& env, const std::string& path);

Result<NtxFile> OpenNtx(Env& env, const std::string& path);

// Ok when the .NTX keeps its keys in byte order, the order it is rebuilt
// in. Clipper programs may keep an index in a language order of their own
// (a nation module), which no model holds: such an index is refused rather
// than rewritten in another order. One that cannot be walked shows none.
Status NtxKeepsByteOrder(Env& env, const NtxFile& ntx);

std::string MdxLabel(const MdxFile& mdx, const MdxTag& tag);

// Adds the tags of the plan's last .MDX.
Status PrepareMdx(const TableDescription& description, const CharacterKeys& order, IndexPlan& plan);

// The .NDX files of the family: the .INF's, then the nearby ones that
// belong to the table.
std::vector<std::string> FamilyNdx(const Family& family);

Result<IndexPlan> PlanIndexes(Env& env, const TableDescription& description,
                              const Family& family, const CharacterKeys& order);

// Reads the records that `feed` announces, as it announces them, and hands
// each to `visit` with its number, in record order.
Status ForEachFedRecord(File& data, const TableDescription& description, RecordFeed& feed,
                        const std::function<Status(std::uint64_t, std::uint8_t*)>& visit);

// Streams the table's records (those `feed` announces, when there is one)
// and hands the key of each that passes the FOR clause, with its record
// number, to `add`, in record order; tells `options` how far it is, when
// given.
template <typename Add>
Status ForEachKey(File& data, const TableDescription& description, const PreparedIndex& index,
                  RecordFeed* feed, Add add, const EngineOptions* options = nullptr) {
  std::vector<std::uint8_t> sort_form(index.format.SortWidth());
  const auto visit = [&](std::uint64_t number, std::uint8_t* bytes) -> Status {
    if (options != nullptr && EngineOptions::ReportsAt(number)) {
      options->Report(ProgressStep::kReadingRecords, number, description.record_count);
    }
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

// The keys of the index sorted for a rebuild, in bounded memory; tells
// `options` how far it is, when given.
Status SortKeys(File& data, const TableDescription& description, const PreparedIndex& index,
                RecordFeed* feed, KeySorter& keys, const EngineOptions* options = nullptr);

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
                       const EngineOptions& options);

// Compares one index tree with the keys computed from the data. Memory
// stays bounded however large the table: two bits a record, and the
// sorts' memory of `options`.
Status CheckOne(Env& env, File& data, const TableDescription& description,
                const std::string& dbf_path, const std::string& path,
                const PreparedIndex& index, const TreeLayout& layout, std::uint32_t root_page,
                std::vector<std::string>* findings, const EngineOptions& options,
                bool judge_order = true);

std::tm Today();

}  // namespace engine::dbase
