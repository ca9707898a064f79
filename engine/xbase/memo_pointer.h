// The memo field of an xBase record: the number of the memo's first block
// in the memo file, as ten ASCII digits (dBASE, FoxPro 2) or four binary
// little-endian bytes (dBASE 7, Visual FoxPro).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/status.h"

namespace engine::xbase {

// The memo's first block, or nullopt when the field holds no memo (blank or
// zero). A field that is neither is kCorruptFile naming `path`, the field's
// `offset` in it and its `name`.
Result<std::optional<std::uint32_t>> ParseMemoPointer(const std::uint8_t* field,
                                                      std::size_t length,
                                                      const std::string& path,
                                                      std::uint64_t offset,
                                                      const std::string& name);

// Writes `block` into the field in the form the field had: binary, zero
// filled digits, or digits right-aligned in spaces.
void PutMemoPointer(std::uint8_t* field, std::size_t length, std::uint32_t block);

// A field of a record that holds a memo's first block.
struct MemoField {
  std::string name;
  std::size_t offset = 0;  // in the record
  std::size_t length = 0;  // 10: ASCII digits; 4: binary little-endian
};

// Names a record's memo field in a fault's detail, "record N field NAME",
// made only when a fault is told.
class MemoPlace {
 public:
  MemoPlace(std::uint64_t record, const std::string& field) : record_(record), field_(field) {}
  std::string Text() const { return "record " + std::to_string(record_) + " field " + field_; }

 private:
  std::uint64_t record_;
  const std::string& field_;
};

// Gives a pack's memo copy the block of each memo that `record` (number
// `number`, at `offset` in the table `path`) points to, and points the
// field to the block that `copy` answers. `copy` is null when the table
// has no memo file: a record that points to a memo is then kFileNotFound,
// "... has no `memo_file`". `where` names the record and field for a fault.
using CopyMemo = std::function<Result<std::uint32_t>(std::uint32_t block, const MemoPlace& where)>;
Status MoveMemos(std::uint8_t* record, std::uint64_t number, std::uint64_t offset,
                 const std::vector<MemoField>& fields, const std::string& path,
                 const char* memo_file, const CopyMemo& copy);

}  // namespace engine::xbase
