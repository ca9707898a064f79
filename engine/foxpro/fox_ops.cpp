// The FoxPro driver's operations. The pack streams the live records into a
// new table and their memos into a new, compacted memo file, and replaces
// both in one FamilyCommit; the table's header (its backlink and its
// autoincrement values among it) is kept byte for byte but for the date
// and the record count.
#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/foxpro/container_names.h"
#include "engine/foxpro/fox_family.h"
#include "engine/foxpro/fox_header.h"
#include "engine/foxpro/foxpro_driver.h"
#include "engine/foxpro/fpt.h"
#include "engine/storage/early_sync.h"
#include "engine/storage/family_commit.h"
#include "engine/xbase/compact_check.h"
#include "engine/xbase/compact_rebuild.h"
#include "engine/xbase/memo_pointer.h"
#include "engine/xbase/record_stream.h"
#include "engine/xbase/stream_io.h"

namespace engine::foxpro {
namespace {

using xbase::BufferedWriter;
using xbase::MemoField;
using xbase::WindowReader;

constexpr std::size_t kMemoWindowSize = 128 << 10;

Result<std::vector<MemoField>> MemoFields(const TableDescription& description,
                                          const std::string& path) {
  std::vector<MemoField> fields;
  std::size_t offset = 1;
  for (const FieldInfo& field : description.fields) {
    if (IsMemoType(field.type)) {
      if (field.length != 4 && field.length != 10) {
        return Status::Error(kCorruptHeader, path + ": memo field " + field.name +
                                                 " has length " + std::to_string(field.length) +
                                                 "; 10 or 4 expected");
      }
      fields.push_back({field.name, offset, field.length});
    }
    offset += field.length;
  }
  return fields;
}

// The memo file open for reading, with its block size; nullopt when the
// table has no memo file.
struct MemoInput {
  std::unique_ptr<File> file;
  std::optional<WindowReader> reader;
  std::uint32_t block_size = 0;
};

Status OpenMemo(Env& env, const FoxFamily& family, MemoInput* memo) {
  if (!family.memo) return Status::Ok();
  TS_ASSIGN_OR_RETURN(memo->file, env.Open(*family.memo, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, memo->file->Size());
  memo->reader.emplace(*memo->file, size, kMemoWindowSize);
  auto block_size = FptBlockSize(*memo->reader);
  if (!block_size.IsOk()) {
    // No memo is read through a file whose blocks cannot be told.
    memo->reader.reset();
    return block_size.status();
  }
  memo->block_size = block_size.Value();
  return Status::Ok();
}

// The indexes a pack or reindex rebuilds: the structural index, then every
// index beside the table that is its own. One beside it that cannot be
// read, or whose keys name the fields of other tables of the folder too
// while its entries are not this table's records, cannot be told to be
// its own: the operation is refused, naming it.
Result<std::vector<xbase::CompactRebuild>> PlanIndexes(Env& env, File& table,
                                                      const FoxFamily& family,
                                                      const TableDescription& description,
                                                      const EngineOptions& options,
                                                      const char* operation) {
  for (const FoxFamily::Nearby& index : family.nearby) {
    if (!index.problem.empty()) {
      return Status::Error(kCorruptIndex,
                           index.path + ": an index beside the table that cannot be read (" +
                               index.problem + "); whose it is cannot be told, so the " +
                               operation + " was refused and nothing was changed");
    }
  }
  std::vector<std::string> paths;
  if (family.structural) paths.push_back(*family.structural);
  for (const FoxFamily::Nearby& index : family.nearby) {
    if (!index.also_fits.empty()) {
      std::vector<std::string> faults, notes;
      TS_RETURN_IF_ERROR(
          xbase::CheckCompactIndexFile(env, table, description, index.path, &faults, &notes));
      if (!faults.empty()) {
        std::string others;
        for (const std::string& name : index.also_fits) others += (others.empty() ? "" : ", ") + name;
        return Status::Error(
            kNotSupported,
            index.path + ": an index beside the table whose keys name fields of this table and "
                         "of " + others + ", and whose entries are not this table's records; "
                         "whose it is cannot be told, so the " + operation +
                         " was refused and nothing was changed");
      }
    }
    paths.push_back(index.path);
  }
  std::vector<xbase::CompactRebuild> plans;
  for (const std::string& path : paths) {
    auto plan = xbase::CompactRebuild::Plan(env, path, description, description.record_count, options);
    if (!plan.IsOk()) {
      const Status& status = plan.status();
      if (status.Code() == kCorruptIndex) {
        return Status::Error(kCorruptIndex, status.Detail() +
                                                "; the index cannot be read, and nothing was "
                                                "changed");
      }
      return status;
    }
    plans.push_back(std::move(plan).Value());
  }
  return plans;
}

// Writes the rebuilt indexes into the commit.
Status StageIndexes(FamilyCommit& commit, std::vector<xbase::CompactRebuild>& indexes,
                    std::uint32_t highest_record, EarlySync* behind = nullptr) {
  for (xbase::CompactRebuild& index : indexes) {
    TS_ASSIGN_OR_RETURN(File* file, commit.Stage(index.Path()));
    TS_RETURN_IF_ERROR(index.Finish(*file, highest_record, behind));
  }
  return Status::Ok();
}

void SetToday(std::uint8_t* date) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  date[0] = static_cast<std::uint8_t>(local.tm_year % 100);
  date[1] = static_cast<std::uint8_t>(local.tm_mon + 1);
  date[2] = static_cast<std::uint8_t>(local.tm_mday);
}

// The table's header, its fields with the long names of its container.
Result<TableDescription> Describe(Env& env, const std::string& path, File& file) {
  TS_ASSIGN_OR_RETURN(TableDescription description, TheDriver().Probe(file));
  TS_RETURN_IF_ERROR(AddContainerNames(env, path, &description));
  return description;
}

}  // namespace

Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& path) {
  std::optional<TableDescription> description;
  {
    TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
    if (auto probed = Describe(env, path, *file); probed.IsOk()) description = std::move(probed).Value();
  }
  TS_ASSIGN_OR_RETURN(FoxFamily family,
                      LoadFoxFamily(env, path, description ? &*description : nullptr));
  TS_RETURN_IF_ERROR(family.Whole());
  return family.Files();
}

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table) {
  FamilyInfo info;
  TS_ASSIGN_OR_RETURN(info.description, Describe(env, table.path, *table.file));
  TS_ASSIGN_OR_RETURN(FoxFamily family, LoadFoxFamily(env, table.path, &info.description));
  TS_RETURN_IF_ERROR(family.Whole());
  for (const std::string& path : family.Files()) info.files.push_back(BaseName(path));
  if (family.structural) {
    IndexSummary summary{BaseName(*family.structural), {}, ""};
    if (auto keys = IndexKeys(env, *family.structural); keys.IsOk()) summary.tags = keys.Value();
    info.indexes.push_back(std::move(summary));
  }
  for (const FoxFamily::Nearby& index : family.nearby) {
    info.indexes.push_back(IndexSummary{
        BaseName(index.path), index.keys,
        index.problem.empty() ? "this table, or another whose fields its keys also name"
                              : "cannot be read: " + index.problem});
  }
  const Status counted = xbase::ForEachRecord(
      *table.file, info.description, xbase::RecordScope::kAll, [&](std::uint64_t, std::uint8_t* record) {
        if (record[0] != xbase::kRecordDeleted) ++info.live_records;
        return Status::Ok();
      });
  if (!counted.IsOk() && counted.Code() != kCorruptFile) return counted;
  return info;
}

Status PackTable(Env& env, LockedTable& table, bool /*regenerate_indexes*/) {
  if (!table.file) return Status::Error(kInvalidParameter, table.path + ": the table is not open");
  File& source = *table.file;
  const std::string& path = table.path;
  TS_ASSIGN_OR_RETURN(const TableDescription description, Describe(env, path, source));
  TS_ASSIGN_OR_RETURN(const FoxFamily family, LoadFoxFamily(env, path, &description));
  TS_RETURN_IF_ERROR(family.Whole());
  TS_ASSIGN_OR_RETURN(std::vector<xbase::CompactRebuild> indexes,
                      PlanIndexes(env, source, family, description, table.options, "pack"));
  TS_ASSIGN_OR_RETURN(const std::vector<MemoField> memo_fields, MemoFields(description, path));
  MemoInput memo;
  TS_RETURN_IF_ERROR(OpenMemo(env, family, &memo));

  const std::uint64_t header_length = description.header_length;
  const std::uint64_t record_length = description.record_length;
  std::vector<std::uint8_t> header(header_length);
  TS_RETURN_IF_ERROR(ReadExactly(source, 0, header.data(), header.size(), "table header"));
  SetToday(header.data() + kLastUpdateOffset);

  FamilyCommit commit(env, path);
  TS_ASSIGN_OR_RETURN(File* new_table, commit.Stage(path));
  BufferedWriter table_out(*new_table);
  TS_RETURN_IF_ERROR(table_out.Append(header.data(), header.size()));
  File* new_memo = nullptr;
  std::optional<BufferedWriter> memo_out;
  std::optional<FptCompactor> memos;
  if (memo.reader) {
    TS_ASSIGN_OR_RETURN(new_memo, commit.Stage(*family.memo));
    memo_out.emplace(*new_memo);
    memos.emplace(*memo.reader, *memo_out, memo.block_size);
    TS_RETURN_IF_ERROR(memos->Start());
  }

  xbase::CopyMemo copy_memo;
  if (memos) {
    copy_memo = [&](std::uint32_t block, const xbase::MemoPlace& where) { return memos->Copy(block, where); };
  }
  const EngineOptions& options = table.options;
  xbase::CompactKeyFeed keys(indexes, record_length, options);
  EarlySync early_sync(options);
  std::uint64_t synced = 0;
  std::uint64_t kept = 0;
  TS_RETURN_IF_ERROR(xbase::ForEachRecord(
      source, description, xbase::RecordScope::kAll,
      [&](std::uint64_t number, std::uint8_t* record) -> Status {
        if (EngineOptions::ReportsAt(number)) {
          options.Report(ProgressStep::kWritingTable, number, description.record_count);
        }
        if (record[0] == xbase::kRecordDeleted) return Status::Ok();
        const std::uint64_t at = header_length + (number - 1) * record_length;
        TS_RETURN_IF_ERROR(
            xbase::MoveMemos(record, number, at, memo_fields, path, "memo file", copy_memo));
        ++kept;
        TS_RETURN_IF_ERROR(keys.Add(static_cast<std::uint32_t>(kept), record));
        const std::uint64_t flushed = table_out.Flushed();
        TS_RETURN_IF_ERROR(table_out.Append(record, record_length));
        if (table_out.Flushed() != flushed && table_out.Flushed() >= synced + options.sync_behind_bytes) {
          synced = table_out.Flushed();
          std::vector<File*> written = {new_table};
          if (new_memo != nullptr) written.push_back(new_memo);
          early_sync.StartIfIdle(std::move(written));
        }
        return Status::Ok();
      }));
  if (kept > 0xFFFFFFFFu) return Status::Error(kNotSupported, path + ": more than 2^32 - 1 records");
  const std::uint8_t end = xbase::kEndOfFile;
  TS_RETURN_IF_ERROR(table_out.Append(&end, 1));
  std::uint8_t count[4];
  PutLe32(count, static_cast<std::uint32_t>(kept));
  TS_RETURN_IF_ERROR(table_out.Patch(kRecordCountOffset, count, sizeof count));
  TS_RETURN_IF_ERROR(table_out.Flush());
  if (memos) {
    TS_RETURN_IF_ERROR(memos->Finish());
    TS_RETURN_IF_ERROR(memo_out->Flush());
  }
  TS_RETURN_IF_ERROR(keys.Finish());
  TS_RETURN_IF_ERROR(
      StageIndexes(commit, indexes, static_cast<std::uint32_t>(kept), &early_sync));
  TS_RETURN_IF_ERROR(early_sync.Wait());
  TS_RETURN_IF_ERROR(new_table->TryLock(LockMode::kExclusive));
  options.Report(ProgressStep::kCommitting, 0, 0);
  TS_RETURN_IF_ERROR(commit.Commit());
  table.file = commit.TakeFile(path);
  if (!table.file) {
    return Status::Error(kIoError, path + ": the packed table could not be kept open");
  }
  return Status::Ok();
}

Status RegenerateIndexes(Env& env, LockedTable& table) {
  TS_ASSIGN_OR_RETURN(const TableDescription description, Describe(env, table.path, *table.file));
  TS_ASSIGN_OR_RETURN(const FoxFamily family, LoadFoxFamily(env, table.path, &description));
  TS_RETURN_IF_ERROR(family.Whole());
  TS_ASSIGN_OR_RETURN(std::vector<xbase::CompactRebuild> indexes,
                      PlanIndexes(env, *table.file, family, description, table.options, "reindex"));
  // A table without indexes has nothing to rebuild.
  if (indexes.empty()) return Status::Ok();
  xbase::CompactKeyFeed keys(indexes, description.record_length, table.options);
  TS_RETURN_IF_ERROR(xbase::ForEachRecord(
      *table.file, description, xbase::RecordScope::kCounted,
      [&](std::uint64_t number, std::uint8_t* record) {
        if (EngineOptions::ReportsAt(number)) {
          table.options.Report(ProgressStep::kReadingRecords, number, description.record_count);
        }
        return keys.Add(static_cast<std::uint32_t>(number), record);
      }));
  TS_RETURN_IF_ERROR(keys.Finish());
  FamilyCommit commit(env, table.path);
  TS_RETURN_IF_ERROR(StageIndexes(commit, indexes, description.record_count));
  table.options.Report(ProgressStep::kCommitting, 0, 0);
  return commit.Commit();
}

Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings) {
  TS_ASSIGN_OR_RETURN(const TableDescription description, Describe(env, table.path, *table.file));
  TS_ASSIGN_OR_RETURN(const FoxFamily family, LoadFoxFamily(env, table.path, &description));
  TS_RETURN_IF_ERROR(family.Whole());
  const std::size_t before = findings->size();
  std::vector<std::string> notes;
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, table.file->Size());
  const std::uint64_t body = size > description.header_length ? size - description.header_length : 0;
  const std::uint64_t whole = body / description.record_length;
  if (whole < description.record_count) {
    findings->push_back(table.path + ": the header counts " +
                        std::to_string(description.record_count) + " records, the file holds " +
                        std::to_string(whole));
  }
  // Every memo that a record points to lies within the memo file.
  TS_ASSIGN_OR_RETURN(const std::vector<MemoField> memo_fields,
                      MemoFields(description, table.path));
  MemoInput memo;
  if (const Status opened = OpenMemo(env, family, &memo); !opened.IsOk()) {
    if (IsFileSystemError(opened.Code())) return opened;
    findings->push_back(opened.Message());
  }
  const Status records = xbase::ForEachRecord(
      *table.file, description, xbase::RecordScope::kAll,
      [&](std::uint64_t number, std::uint8_t* record) -> Status {
        const std::uint64_t at = description.header_length + (number - 1) * description.record_length;
        for (const MemoField& field : memo_fields) {
          auto block = xbase::ParseMemoPointer(record + field.offset, field.length, table.path,
                                               at + field.offset, field.name);
          if (!block.IsOk()) {
            findings->push_back(block.status().Message());
            continue;
          }
          if (!block.Value() || !memo.reader) continue;
          auto bytes = FptMemoBytes(*memo.reader, memo.block_size, *block.Value(),
                                    xbase::MemoPlace(number, field.name));
          if (!bytes.IsOk()) {
            if (IsFileSystemError(bytes.Code())) return bytes.status();
            findings->push_back(bytes.status().Message());
          }
        }
        return Status::Ok();
      });
  if (!records.IsOk()) {
    if (IsFileSystemError(records.Code())) return records;
    findings->push_back(records.Message());
  }
  const bool table_faults = findings->size() > before;
  if (family.structural) {
    TS_RETURN_IF_ERROR(xbase::CheckCompactIndexFile(env, *table.file, description,
                                                    *family.structural, findings, &notes));
  }
  for (const FoxFamily::Nearby& index : family.nearby) {
    if (!index.problem.empty()) {
      findings->push_back(index.path + ": an index beside the table that cannot be read (" +
                          index.problem + "); whose it is cannot be told");
    } else {
      notes.push_back(index.path + ": an index beside the table whose keys name only its fields");
      TS_RETURN_IF_ERROR(xbase::CheckCompactIndexFile(env, *table.file, description, index.path,
                                                      findings, &notes));
    }
  }
  const std::size_t faults = findings->size() - before;
  findings->insert(findings->end(), notes.begin(), notes.end());
  if (faults == 0) return Status::Ok();
  return Status::Error(table_faults ? kCorruptFile : kCorruptIndex,
                       table.path + ": " + std::to_string(faults) + " fault(s) found");
}

}  // namespace engine::foxpro
