// The FoxPro and Visual FoxPro table header.
//
//   OFFSET SIZE DESCRIPTION
//        0    1 version byte: 0x30 Visual FoxPro, 0x31 with an autoincrement
//               field, 0x32 with varchar or varbinary fields, 0xF5 FoxPro 2
//               with memo, 0xFB FoxBASE
//        1    3 date of last update: year - 1900 (or - 2000), month, day
//        4    4 record count
//        8    2 header length: 32 + 32 per field + 1, and for Visual
//               FoxPro the 263-byte backlink to a .DBC (kept byte for byte)
//       10    2 record length: deletion flag byte + sum of field lengths
//       28    1 table flags: 0x01 structural .CDX, 0x02 memo file, 0x04 the
//               table is a database container (.DBC)
//       29    1 code page mark
//       32  32n field descriptors, then 0x0D
//
// Field descriptor: name (11 bytes, zero-padded), type at 11, the field's
// offset in the record at 12 (4 bytes), length at 16, decimals at 17, flags
// at 18 (Visual FoxPro: 0x01 system field, 0x02 may be null, 0x04 binary,
// 0x0C autoincrement), the autoincrement's next value at 19 (4 bytes) and
// step at 23.
//
// Field types: C N F L D (8 digits) M G W P (memo block: 10 digits in
// FoxPro 2, 4 bytes little-endian in Visual FoxPro), T datetime and Y
// currency and B double (8 bytes), I integer (4), V varchar and Q varbinary,
// 0 the hidden _NullFlags field. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::foxpro {

inline constexpr char kTypeName[] = "FOXPRO";

inline constexpr std::size_t kHeaderPartSize = 32;
inline constexpr std::size_t kFieldDescriptorSize = 32;
inline constexpr std::size_t kBacklinkSize = 263;
inline constexpr std::size_t kVersionOffset = 0;
inline constexpr std::size_t kLastUpdateOffset = 1;
inline constexpr std::size_t kRecordCountOffset = 4;
inline constexpr std::size_t kHeaderLengthOffset = 8;
inline constexpr std::size_t kRecordLengthOffset = 10;
inline constexpr std::size_t kTableFlagsOffset = 28;
inline constexpr std::size_t kCodePageOffset = 29;

inline constexpr std::uint8_t kFlagStructuralIndex = 0x01;
inline constexpr std::uint8_t kFlagMemo = 0x02;
inline constexpr std::uint8_t kFlagContainer = 0x04;

inline constexpr std::uint8_t kVersionVisual = 0x30;
inline constexpr std::uint8_t kVersionVisualAutoIncrement = 0x31;
inline constexpr std::uint8_t kVersionVisualVarchar = 0x32;
inline constexpr std::uint8_t kVersionFoxPro2Memo = 0xF5;
inline constexpr std::uint8_t kVersionFoxBase = 0xFB;

// True for the version bytes of the tables this driver reads.
bool IsFoxProVersion(std::uint8_t version_byte);
// Visual FoxPro: 0x30 to 0x32, with the backlink and binary memo fields.
bool IsVisualFoxPro(std::uint8_t version_byte);
// A memo field: its value is a block of the .FPT.
bool IsMemoType(char type);

// Parses the header. `bytes` holds the file's first `n` bytes, at least
// min(file_size, kMaxHeaderBytes); `path` names the file in a failure's
// detail. kUnknownTableType for a version byte of no FoxPro table,
// kCorruptHeader naming the offset for a truncated or inconsistent header.
// The table flags are `production index` (0x01) and `has_memo` (0x02, or a
// memo field, or version 0xF5).
Result<TableDescription> ParseFoxHeader(const std::string& path, const std::uint8_t* bytes,
                                        std::size_t n, std::uint64_t file_size);

}  // namespace engine::foxpro
