// The memo field of an xBase record: the number of the memo's first block
// in the memo file, as ten ASCII digits (dBASE, FoxPro 2) or four binary
// little-endian bytes (dBASE 7, Visual FoxPro).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace engine::xbase
