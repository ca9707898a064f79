/*
 * Compares each tag of an index with the table it belongs to. The tag's leaves are walked into one
 * list of key and record number pairs, the table's records are run through the tag's expressions
 * into another, and the sorted lists are subtracted both ways; the order of the walked entries is
 * looked at when the contents agree. A damaged tag becomes a finding and one that cannot be keyed
 * a note, and the loop goes on to the next tag, while a file system error ends the call.
 */
#include "engine/xbase/compact_check.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include "engine/base/names.h"
#include "engine/xbase/compact_index.h"
#include "engine/xbase/fox_keys.h"
#include "engine/xbase/record_stream.h"

namespace engine::xbase {
namespace {

using Entry = std::pair<std::string, std::uint32_t>;  // key, record number

// Names at most three records: 5, 9, 12 and 40 give "record 5, 9, 12, ...".
std::string FirstRecords(const std::vector<Entry>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size() && i < 3; ++i) {
    text += (i == 0 ? "record " : ", ") + std::to_string(entries[i].second);
  }
  return text + (entries.size() > 3 ? ", ..." : "");
}

}  // namespace

Status CheckCompactIndexFile(Env& env, File& table, const TableDescription& description,
                      const std::string& index_path, std::vector<std::string>* findings,
                      std::vector<std::string>* notes) {
  const bool compound = !EqualsIgnoreCase(Extension(BaseName(index_path)), "IDX");
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(index_path, OpenMode::kRead));
  auto index = ReadCompactIndex(*file, index_path, compound);
  if (!index.IsOk()) {
    // A file that cannot be read is the call's failure, but a header that cannot be parsed is a
    // result of the check, so the call succeeds with one finding.
    if (IsFileSystemError(index.Code())) return index.status();
    findings->push_back(index.status().Message());
    return Status::Ok();
  }
  for (const CompactTag& tag : index.Value().tags) {
    const std::string where = index_path + ": tag " + (tag.name.empty() ? "(single)" : tag.name);
    auto keys = BindTag(tag, description, index_path);
    if (!keys.IsOk()) {
      notes->push_back(keys.status().Detail() + "; not checked");
      continue;
    }
    // Kept in leaf order, because the order check at the end needs the entries as the walk met
    // them.
    std::vector<Entry> held;
    const Status walked = WalkCompactTag(
        *file, index_path, tag, keys.Value().trailing_fill,
        [&](const std::string& key, std::uint32_t record) {
          held.emplace_back(key, record);
          return Status::Ok();
        });
    if (!walked.IsOk()) {
      if (IsFileSystemError(walked.Code())) return walked;
      findings->push_back(where + ": " + walked.Message());
      continue;
    }
    std::vector<Entry> made;
    const bool unique = (tag.options & (kCompactOptionUnique | kCompactOptionCandidate)) != 0;
    // The scan runs on after a record fails to evaluate and keeps the first message. The tag is
    // then dropped, since a list lacking that record's key would show false differences.
    std::string evaluation_fault;
    TS_RETURN_IF_ERROR(ForEachRecord(
        table, description, RecordScope::kCounted,
        [&](std::uint64_t number, std::uint8_t* record) -> Status {
          auto key = KeyOf(keys.Value(), std::span<const std::uint8_t>(record, description.record_length));
          if (!key.IsOk()) {
            if (evaluation_fault.empty()) evaluation_fault = key.status().Message();
            return Status::Ok();
          }
          if (key.Value()) {
            made.emplace_back(std::move(*key.Value()), static_cast<std::uint32_t>(number));
          }
          return Status::Ok();
        }));
    if (!evaluation_fault.empty()) {
      notes->push_back(where + ": not checked: " + evaluation_fault);
      continue;
    }
    // Pairs sort by key and then by record number, so of ("A", 7) and ("A", 3) the unique step
    // below keeps record 3.
    std::stable_sort(made.begin(), made.end());
    if (unique) {
      // The first record of each key holds its entry.
      made.erase(std::unique(made.begin(), made.end(),
                             [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                 made.end());
    }
    std::vector<Entry> sorted_held = held;
    std::sort(sorted_held.begin(), sorted_held.end());
    std::vector<Entry> extra, missing;
    // Both ranges have to be sorted here. Repeats count: an entry held twice but made once leaves
    // one copy in `extra`.
    std::set_difference(sorted_held.begin(), sorted_held.end(), made.begin(), made.end(),
                        std::back_inserter(extra));
    std::set_difference(made.begin(), made.end(), sorted_held.begin(), sorted_held.end(),
                        std::back_inserter(missing));
    if (!extra.empty() || !missing.empty()) {
      findings->push_back(where + ": holds " + std::to_string(held.size()) + " entries, the records make " +
                          std::to_string(made.size()) + "; " + std::to_string(missing.size()) +
                          " missing" + (missing.empty() ? "" : " (" + FirstRecords(missing) + ")") +
                          ", " + std::to_string(extra.size()) + " that no record makes" +
                          (extra.empty() ? "" : " (" + FirstRecords(extra) + ")"));
      continue;
    }
    if (tag.descending) continue;
    // Finds the first entry that is less than the one ahead of it, so `disorder - 1` exists
    // whenever this is not the end. With the third entry out of place `at` is 2, and the message
    // says that entry 3 follows entry 2.
    const auto disorder = std::is_sorted_until(held.begin(), held.end());
    if (disorder != held.end()) {
      const std::size_t at = static_cast<std::size_t>(disorder - held.begin());
      findings->push_back(where + ": its entries are out of the byte order that its MACHINE "
                                  "collation says: entry " + std::to_string(at + 1) + " (record " +
                          std::to_string(disorder->second) + ") follows entry " +
                          std::to_string(at) + " (record " + std::to_string((disorder - 1)->second) +
                          ")");
    }
  }
  return Status::Ok();
}


}  // namespace engine::xbase
