// Reading and preparing the index files of a dBASE table family (index_plan.h).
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

namespace {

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

}  // namespace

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
  // FoxPro's structural .CDX in place of the .MDX is fox_indexes.h's.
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

// The keys of the index sorted for a rebuild, in bounded memory.
Status SortKeys(File& data, const TableDescription& description, const PreparedIndex& index,
                RecordFeed* feed, KeySorter& keys, const EngineOptions* options) {
  TS_RETURN_IF_ERROR(ForEachKey(
      data, description, index, feed,
      [&](const std::uint8_t* key, std::uint32_t record) { return keys.Add(key, record); },
      options));
  if (options != nullptr) options->Report(ProgressStep::kSortingKeys, 0, 0);
  return keys.Finish();
}

std::tm Today() {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  return today;
}

}  // namespace engine::dbase
