// Regenerating and checking the indexes of a dBASE table (index_rebuild.h
// does the work; this adds the commit and the table's own checks).
#include <algorithm>

#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbase_family.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/dbase/fox_indexes.h"
#include "engine/storage/family_commit.h"

namespace engine::dbase {

Status RegenerateIndexes(Env& env, LockedTable& table) {
  TS_ASSIGN_OR_RETURN(const TableDescription description,
                      ProbeDbf(*table.file));
  TS_ASSIGN_OR_RETURN(Family family, LoadFamily(env, table.path));
  TS_RETURN_IF_ERROR(FindNearbyIndexes(env, description, &family, table.options));
  TS_ASSIGN_OR_RETURN(std::vector<xbase::CompactRebuild> fox_indexes,
                      PlanFoxProIndexes(env, description, family, table.options));
  TS_ASSIGN_OR_RETURN(const CharacterKeys order,
                      DecideCharacterKeys(env, *table.file, description, family, table.options));
  FamilyCommit commit(env, table.path);
  TS_RETURN_IF_ERROR(
      StageRebuiltIndexes(env, *table.file, description, family, order, commit, table.options));
  TS_RETURN_IF_ERROR(
      StageFoxProIndexes(*table.file, description, fox_indexes, commit, table.options));
  table.options.Report(ProgressStep::kCommitting, 0, 0);
  TS_RETURN_IF_ERROR(commit.Commit());
  return RebuildSucceeded(order, family);
}


Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings) {
  TS_ASSIGN_OR_RETURN(const TableDescription description,
                      ProbeDbf(*table.file));
  const std::size_t before = findings->size();
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, table.file->Size());
  const std::uint64_t body = size > description.header_length ? size - description.header_length : 0;
  const std::uint64_t whole = description.record_length == 0 ? 0 : body / description.record_length;
  const std::uint64_t stated = description.record_count;
  // An end mark may follow the records, and after it bytes left over from
  // an earlier state of the file, which readers ignore: a note. More
  // records than counted, or bytes that are neither, disagree with the count.
  std::vector<std::string> notes;
  const std::uint64_t records_end = description.header_length + stated * description.record_length;
  if (whole < stated) {
    findings->push_back(table.path + ": the header counts " + std::to_string(stated) +
                        " records, the file holds " + std::to_string(whole));
  } else if (body > stated * description.record_length + 1) {
    TS_ASSIGN_OR_RETURN(const bool marked, EndMarkAt(*table.file, records_end));
    if (marked) {
      notes.push_back(table.path + ": the records end with an end mark at offset " +
                      std::to_string(records_end) + "; the " +
                      std::to_string(size - records_end) +
                      " bytes from there on are left over from an earlier state of the file, "
                      "and readers ignore them");
    } else {
      findings->push_back(table.path + ": the header counts " + std::to_string(stated) +
                          " records, the file holds " + std::to_string(whole) + " and " +
                          std::to_string(body - whole * description.record_length) + " bytes");
    }
  }
  const bool table_faults = findings->size() > before;
  TS_ASSIGN_OR_RETURN(Family family, LoadFamily(env, table.path));
  TS_RETURN_IF_ERROR(FindNearbyIndexes(env, description, &family, table.options));
  TS_RETURN_IF_ERROR(
      CheckIndexes(env, *table.file, description, family, findings, &notes, table.options));
  // The index files beside the table, and whose each is. One that cannot
  // be read might be the table's: a fault, as it stops a pack.
  for (const NearbyIndex& index : family.nearby) {
    std::string line = index.path + ": " + index.Kind() + " beside the table; ";
    if (index.owner == NearbyIndex::Owner::kUnreadable) {
      findings->push_back(line + index.OwnerText() + "; whose it is cannot be told");
    } else if (index.RebuiltWithTable()) {
      notes.push_back(line + "belongs to this table, though no .INF lists it; checked above");
    } else if (index.this_table || index.maybe_this_table) {
      notes.push_back(line + "belongs to " + index.OwnerText() + "; not checked: " +
                      (index.this_table ? index.unrebuildable
                                        : std::string("whose it is is not known")));
    } else {
      notes.push_back(line + "belongs to " + index.OwnerText());
    }
  }
  const std::size_t faults = findings->size() - before;
  findings->insert(findings->end(), notes.begin(), notes.end());
  if (faults == 0) return Status::Ok();
  return Status::Error(table_faults ? kCorruptFile : kCorruptIndex,
                       table.path + ": " + std::to_string(faults) + " fault(s) found");
}

}  // namespace engine::dbase
