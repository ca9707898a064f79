/*
 * Reads and rewrites the memo block number in a record's field, in binary when the field is four
 * bytes long and in ASCII digits otherwise. For each memo field, MoveMemos parses the old block,
 * has the callback copy that memo, and writes the block it answers into the same bytes. The record
 * changes only in memory, and a failure leaves the fields before it already moved.
 */
#include "engine/xbase/memo_pointer.h"

#include <cctype>
#include <cstring>

#include "engine/base/byte_order.h"

namespace engine::xbase {

Result<std::optional<std::uint32_t>> ParseMemoPointer(const std::uint8_t* field,
                                                      std::size_t length,
                                                      const std::string& path,
                                                      std::uint64_t offset,
                                                      const std::string& name) {
  if (length == 4) {
    const std::uint32_t block = GetLe32(field);
    if (block == 0) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(block);
  }
  std::size_t i = 0;
  while (i < length && (field[i] == ' ' || field[i] == 0)) ++i;
  // Padding is cut at both ends only, so a blank between digits is corrupt. A field of nothing but
  // padding leaves no digits, and block stays 0, which means no memo.
  std::size_t end = length;
  while (end > i && (field[end - 1] == ' ' || field[end - 1] == 0)) --end;
  std::uint64_t block = 0;
  for (std::size_t k = i; k < end; ++k) {
    if (!std::isdigit(field[k])) {
      return Status::Corrupt(kCorruptFile, path, offset + k,
                             "memo field " + name + " holds no block number");
    }
    block = block * 10 + (field[k] - '0');
    // Tested after each digit, so block is at most 4294967295 before the next multiplication and
    // the 64-bit value cannot wrap, however long the field.
    if (block > 0xFFFFFFFFu) {
      return Status::Corrupt(kCorruptFile, path, offset,
                             "memo field " + name + " holds a block number beyond 32 bits");
    }
  }
  if (block == 0) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(block));
}

void PutMemoPointer(std::uint8_t* field, std::size_t length, std::uint32_t block) {
  if (length == 4) {
    PutLe32(field, block);
    return;
  }
  // Read before memset overwrites it. Block 12 in ten bytes becomes 0000000012 if the field began
  // with 0, else eight spaces and 12.
  const bool zero_filled = field[0] == '0';
  std::string digits = std::to_string(block);
  std::memset(field, zero_filled ? '0' : ' ', length);
  std::memcpy(field + length - digits.size(), digits.data(), digits.size());
}

Status MoveMemos(std::uint8_t* record, std::uint64_t number, std::uint64_t offset,
                 const std::vector<MemoField>& fields, const std::string& path,
                 const char* memo_file, const CopyMemo& copy) {
  for (const MemoField& field : fields) {
    std::uint8_t* bytes = record + field.offset;
    TS_ASSIGN_OR_RETURN(std::optional<std::uint32_t> block,
                        ParseMemoPointer(bytes, field.length, path, offset + field.offset, field.name));
    // Comes before the test of copy, so a table without a memo file passes while its memo fields
    // are empty.
    if (!block) continue;
    const MemoPlace where(number, field.name);
    if (!copy) {
      return Status::Error(kFileNotFound, path + ": " + where.Text() +
                                              " points to a memo, and the table has no " + memo_file);
    }
    TS_ASSIGN_OR_RETURN(const std::uint32_t moved, copy(*block, where));
    PutMemoPointer(bytes, field.length, moved);
  }
  return Status::Ok();
}

}  // namespace engine::xbase
