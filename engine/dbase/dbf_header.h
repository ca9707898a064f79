// The dBASE .DBF header: byte layout and parsing. docs/formats/dbf.md has
// the full description and what real files do.
//
// Levels 3 and 4 (file header part of 32 bytes, 32-byte field descriptors):
//
//   OFFSET SIZE DESCRIPTION
//        0    1 version byte: 0x03 no memo, 0x83 level 3 with .DBT, 0x8B level 4 with .DBT
//        1    3 date of last update: year - 1900, month, day
//        4    4 record count
//        8    2 header length: file header, field descriptors, 0x0D, any padding
//       10    2 record length: deletion flag byte + sum of field lengths
//       14    1 incomplete transaction flag (level 4)
//       15    1 encryption flag (level 4)
//       28    1 production index flag: 0x01 when an .MDX belongs to the table
//       29    1 language driver id
//       32  32n field descriptors, then 0x0D
//
// Level 7 (0x04, 0x8C) keeps offsets 0..31, adds the language driver name at
// 32 (32 bytes) and two reserved bytes, so descriptors start at 68 and are 48
// bytes long.
//
// Field descriptor      level 3/4          level 7
//   name                 0, 11 bytes         0, 32 bytes   zero-padded
//   type                11                  32             'C','N','F','D','L','M',...
//   length              16                  33
//   decimals            17                  34
//   production tag flag 31 (level 4)        37
//
// All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/xbase/record_stream.h"

namespace engine::dbase {

inline constexpr std::size_t kHeaderPartSize = 32;
inline constexpr std::size_t kLevel7HeaderPartSize = 68;
inline constexpr std::size_t kFieldDescriptorSize = 32;
inline constexpr std::size_t kLevel7FieldDescriptorSize = 48;
inline constexpr std::size_t kFieldNameSize = 11;
inline constexpr std::size_t kLevel7FieldNameSize = 32;

inline constexpr std::size_t kVersionOffset = 0;
inline constexpr std::size_t kLastUpdateOffset = 1;
inline constexpr std::size_t kRecordCountOffset = 4;
inline constexpr std::size_t kHeaderLengthOffset = 8;
inline constexpr std::size_t kRecordLengthOffset = 10;
inline constexpr std::size_t kProductionIndexOffset = 28;
inline constexpr std::size_t kLanguageDriverOffset = 29;
inline constexpr std::size_t kLanguageDriverNameOffset = 32;  // level 7
inline constexpr std::size_t kLanguageDriverNameSize = 32;

inline constexpr std::size_t kFieldTypeOffset = 11;
inline constexpr std::size_t kFieldLengthOffset = 16;
inline constexpr std::size_t kFieldDecimalsOffset = 17;
inline constexpr std::size_t kLevel7FieldTypeOffset = 32;
inline constexpr std::size_t kLevel7FieldLengthOffset = 33;
inline constexpr std::size_t kLevel7FieldDecimalsOffset = 34;

inline constexpr std::uint8_t kVersionNoMemo = 0x03;
inline constexpr std::uint8_t kVersionLevel3Memo = 0x83;
inline constexpr std::uint8_t kVersionLevel4Memo = 0x8B;
inline constexpr std::uint8_t kVersionLevel7 = 0x04;
inline constexpr std::uint8_t kVersionLevel7Memo = 0x8C;

inline constexpr std::uint8_t kFieldTerminator = 0x0D;
using xbase::kEndOfFile;
using xbase::kRecordDeleted;
using xbase::kRecordLive;

// .DBT memo file. Block 0 is the file header; memo numbers count blocks.
//   OFFSET SIZE DESCRIPTION
//        0    4 next free block
//        4    4 (level 4) reserved
//        8    8 (level 4) table name without extension
//       16    1 (level 4) 0x00
//       20    2 (level 4) block size in bytes; level 3 files use 512
// Level 3 memos end with 0x1A 0x1A. Level 4 memos start with an 8-byte lead:
// FF FF 08 00, then the length of lead + text (4 bytes).
inline constexpr std::size_t kMemoNextFreeOffset = 0;
inline constexpr std::size_t kMemoTableNameOffset = 8;
inline constexpr std::size_t kMemoBlockSizeOffset = 20;
inline constexpr std::uint32_t kLevel3MemoBlockSize = 512;
inline constexpr std::size_t kMemoLeadSize = 8;
inline constexpr std::uint8_t kMemoLeadMark[4] = {0xFF, 0xFF, 0x08, 0x00};

// The largest header a .DBF can declare: the header length is 16 bits.
inline constexpr std::size_t kMaxHeaderLength = 0xFFFF;

// True for the version bytes of the dBASE levels this driver reads.
bool IsDbaseVersion(std::uint8_t version_byte);

// Parses a .DBF header. `bytes` holds the file's first `n` bytes, at least
// min(file_size, kMaxHeaderLength); `file_size` is the file's real length;
// `path` names the file in a failure's detail. Only reads `bytes`.
// Failure: kUnknownTableType for a version byte of no dBASE table,
// kUnsupportedVersion for one of another dialect or level (dBASE II,
// FoxPro), kCorruptHeader for a truncated or inconsistent header.
Result<TableDescription> ParseDbfHeader(const std::string& path, const std::uint8_t* bytes,
                                        std::size_t n, std::uint64_t file_size);

}  // namespace engine::dbase
