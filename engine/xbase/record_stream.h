// The records of an xBase table (.DBF of dBASE, FoxPro, Clipper): one
// flag byte and the fields, header_length bytes into the file, each
// record_length bytes long, ended by a 0x1A mark.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::xbase {

inline constexpr std::uint8_t kEndOfFile = 0x1A;
inline constexpr std::uint8_t kRecordLive = ' ';
inline constexpr std::uint8_t kRecordDeleted = '*';

// The records of a table. Records past the header's count are the table's
// while they look like records (a live or deleted flag): a writer that
// appended them may have stopped before it updated the count. Padding or
// the end marker (after any zero bytes) ends the table.
enum class RecordScope {
  // Records 1 to the header's count, as far as the file holds them: what an
  // index of the table as it stands may point to.
  kCounted,
  // Every record of the table, counted or appended. A header that counts
  // more whole records than the file holds, and a record past the count
  // that is neither live nor deleted with a record after it (it cannot be
  // told from a damaged record), are kCorruptFile naming the offset, told
  // once the records before the fault have been visited.
  kAll,
};

// True when the bytes from `offset` are an end mark (0x1A), after any
// zero bytes: the table's records end there, and what follows the mark is
// left over from an earlier state of the file, which readers ignore.
Result<bool> EndMarkAt(File& data, std::uint64_t offset);

// Hands each record, with its 1-based number, to `visit` in file order, in
// reads of about 1 MB. `visit` may change the bytes it is given; they are
// not written back.
Status ForEachRecord(File& data, const TableDescription& description, RecordScope scope,
                     const std::function<Status(std::uint64_t number, std::uint8_t* record)>& visit);

}  // namespace engine::xbase
