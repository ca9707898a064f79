/*
 * Walks a table's records in large reads and passes each to a visitor, deciding on the way where
 * the table ends. Records within the header's count are visited whatever their flag byte. Past the
 * count, the first record without a valid flag ends the walk: cleanly if an end mark stands there
 * or no later record has a valid flag, otherwise as corruption.
 */
#include "engine/xbase/record_stream.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace engine::xbase {
namespace {

constexpr std::size_t kReadChunkBytes = 1 << 20;

bool IsRecordFlag(std::uint8_t flag) { return flag == kRecordLive || flag == kRecordDeleted; }

// The first record at or after `from` whose flag is a record's, if any.
Result<std::optional<std::uint64_t>> NextRecordFlag(File& data, std::uint64_t header_length,
                                                    std::uint64_t record_length,
                                                    std::uint64_t from, std::uint64_t whole) {
  std::vector<std::uint8_t> chunk;
  // At least one record, so that the loop advances even when a record is longer than the chunk
  // size.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kReadChunkBytes / record_length);
  for (std::uint64_t first = from; first < whole; first += per_chunk) {
    const std::uint64_t count = std::min(per_chunk, whole - first);
    chunk.resize(static_cast<std::size_t>(count * record_length));
    TS_RETURN_IF_ERROR(ReadExactly(data, header_length + first * record_length, chunk.data(),
                                   chunk.size(), "records"));
    for (std::uint64_t i = 0; i < count; ++i) {
      // Only the flag byte is tested; the fields play no part in telling a record from padding.
      if (IsRecordFlag(chunk[static_cast<std::size_t>(i * record_length)])) {
        return std::optional<std::uint64_t>(first + i);
      }
    }
  }
  return std::optional<std::uint64_t>();
}

}  // namespace

Result<bool> EndMarkAt(File& data, std::uint64_t offset) {
  // Zero padding before a mark is a few bytes; a long run of zeros is no
  // record either way.
  constexpr std::size_t kLookBytes = 4096;
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  if (offset >= size) return false;
  // Cut to what is left of the file, since ReadExactly has to fill the whole buffer.
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(kLookBytes, size - offset)));
  TS_RETURN_IF_ERROR(ReadExactly(data, offset, bytes.data(), bytes.size(), "end of the records"));
  for (const std::uint8_t byte : bytes) {
    // The first non-zero byte decides: 00 00 1A is a mark, 00 20 is not. Zeros alone give false.
    if (byte != 0) return byte == kEndOfFile;
  }
  return false;
}

Status ForEachRecord(File& data, const TableDescription& description, RecordScope scope,
                     const std::function<Status(std::uint64_t, std::uint8_t*)>& visit) {
  const std::uint64_t header_length = description.header_length;
  const std::uint64_t record_length = description.record_length;
  // Must come before the divisions by record_length below.
  if (record_length == 0) return Status::Error(kCorruptHeader, data.Path() + ": record length 0");
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, data.Size());
  // Whole records after the header: a trailing 0x1A and a partial last
  // record are no records.
  const std::uint64_t whole = size > header_length ? (size - header_length) / record_length : 0;
  // With a 100-byte header, 10-byte records and a 135-byte file, whole is 3 and the last 5 bytes
  // are ignored. A header count of 2 gives counted 2, and kAll goes on to record 3; a header count
  // of 5 gives counted 3.
  const std::uint64_t counted = std::min<std::uint64_t>(description.record_count, whole);
  const std::uint64_t last = scope == RecordScope::kAll ? whole : counted;
  // A small table needs no more buffer than its records.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(kReadChunkBytes / record_length, last));
  // Reused for each read, so a record pointer given to visit holds its record only until the next
  // chunk is read.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(per_chunk * record_length));
  for (std::uint64_t first = 0; first < last; first += per_chunk) {
    const std::uint64_t count = std::min(per_chunk, last - first);
    TS_RETURN_IF_ERROR(ReadExactly(data, header_length + first * record_length, chunk.data(),
                                   static_cast<std::size_t>(count * record_length), "records"));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t* record = chunk.data() + static_cast<std::size_t>(i * record_length);
      const std::uint64_t at = first + i;
      // Under kCounted, last equals counted, so this branch is reached only under kAll.
      if (at >= counted && !IsRecordFlag(record[0])) {
        // The mark is looked for before any later flag, because old records left behind a mark may
        // still carry valid flags and would otherwise be reported as corruption.
        TS_ASSIGN_OR_RETURN(const bool marked,
                            EndMarkAt(data, header_length + at * record_length));
        if (marked) return Status::Ok();
        // This may read the rest of the file, but it happens at most once per walk, as both
        // outcomes return.
        TS_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> later,
                            NextRecordFlag(data, header_length, record_length, at + 1, whole));
        if (!later) return Status::Ok();
        return Status::Corrupt(
            kCorruptFile, data.Path(), header_length + at * record_length,
            "record " + std::to_string(at + 1) + ", past the header's count of " +
                std::to_string(description.record_count) +
                ", is neither live nor deleted while record " + std::to_string(*later + 1) +
                " after it is; where the table ends cannot be told");
      }
      // An error from visit stops the walk and is returned as it is.
      TS_RETURN_IF_ERROR(visit(at + 1, record));
    }
  }
  // Told after the records that are there, so that a listing can still
  // count them.
  if (scope == RecordScope::kAll && whole < description.record_count) {
    return Status::Corrupt(kCorruptFile, data.Path(), header_length + whole * record_length,
                           "the header counts " + std::to_string(description.record_count) +
                               " records, the file holds only " + std::to_string(whole) +
                               " whole records");
  }
  return Status::Ok();
}

}  // namespace engine::xbase
