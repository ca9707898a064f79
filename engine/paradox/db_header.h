// The Paradox .DB header and data blocks: byte layout and parsing.
// docs/formats/paradox-db.md has the full description and what real files do.
//
// Fixed header part (all files of the family):
//
//   OFFSET SIZE DESCRIPTION
//     0x00    2 record size: sum of the field sizes
//     0x02    2 header size: data block 1 starts here
//     0x04    1 file type: 0 keyed .DB, 1 .PX, 2 not keyed .DB, 3..8 secondary indexes
//     0x05    1 block size code: block size in KB (1, 2, 3, 4, 8, 16, 32)
//     0x06    4 record count
//     0x0A    2 blocks in use
//     0x0C    2 blocks in the file
//     0x0E    2 first data block (0 when there is none)
//     0x10    2 last data block
//     0x21    2 field count
//     0x23    2 key field count (the first fields form the key)
//     0x25    4 encryption: 0 or 0xFF00FF00 = see 0x5C; else the table is encrypted
//     0x29    1 sort order id
//     0x39    1 file version: 3 = 3.0, 4 = 3.5, 5..9 = 4.x, 10..11 = 5.x, 12 = 7.x
//     0x3A    2 blocks in the file (again)
//     0x49    4 next autoincrement value
//     0x51    2 bytes of the header really used
//
// Data header (file version 5 and later, .DB only), 0x58..0x77:
//     0x58    2 file version again, with 0x01 in the high byte
//     0x5A    2 same
//     0x5C    4 encryption (when 0x25 holds 0xFF00FF00): nonzero = encrypted
//     0x60    4 time of last update
//     0x64    2 highest field id (field count + 1)
//     0x6A    2 DOS code page
//
// Then, at 0x58 (versions 3.0, 3.5) or 0x78 (later):
//   field count x 2 bytes  field type, field size (BCD: number of decimals)
//   4 bytes                table name pointer (a memory address; unused)
//   field count x 4 bytes  field name pointers (unused)
//   79 bytes (7.x: 261)    table name, zero-padded
//   field names            zero-terminated, one after the other
//   field count x 2 bytes  field numbers 1..n
//   sort order name        zero-terminated
//
// Data block n (1-based) starts at header size + (n - 1) x block size:
//     0x00    2 next block (0: last)
//     0x02    2 previous block (0: first)
//     0x04    2 add-data size: (records in the block - 1) x record size
//     0x06      records
//
// All integers are little-endian. Values inside records are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::paradox {

inline constexpr std::size_t kRecordSizeOffset = 0x00;
inline constexpr std::size_t kHeaderSizeOffset = 0x02;
inline constexpr std::size_t kFileTypeOffset = 0x04;
inline constexpr std::size_t kBlockSizeCodeOffset = 0x05;
inline constexpr std::size_t kRecordCountOffset = 0x06;
inline constexpr std::size_t kUsedBlocksOffset = 0x0A;
inline constexpr std::size_t kFileBlocksOffset = 0x0C;
inline constexpr std::size_t kFirstBlockOffset = 0x0E;
inline constexpr std::size_t kLastBlockOffset = 0x10;
inline constexpr std::size_t kChangeCountOffset = 0x12;
inline constexpr std::size_t kFieldCountOffset = 0x21;
inline constexpr std::size_t kKeyFieldCountOffset = 0x23;
inline constexpr std::size_t kEncryption1Offset = 0x25;
inline constexpr std::size_t kSortOrderOffset = 0x29;
inline constexpr std::size_t kChangeCount1Offset = 0x2D;
inline constexpr std::size_t kChangeCount2Offset = 0x2E;
inline constexpr std::size_t kTableNamePtrPtrOffset = 0x30;
inline constexpr std::size_t kFieldInfoPtrOffset = 0x34;
inline constexpr std::size_t kFileVersionOffset = 0x39;
inline constexpr std::size_t kMaxBlocksOffset = 0x3A;
inline constexpr std::size_t kUnknown3EOffset = 0x3E;
inline constexpr std::size_t kAutoIncOffset = 0x49;
inline constexpr std::size_t kRealHeaderSizeOffset = 0x51;
inline constexpr std::size_t kUnknown56Offset = 0x56;
inline constexpr std::size_t kFixedPartSize = 0x58;

inline constexpr std::size_t kFileVersion2Offset = 0x58;
inline constexpr std::size_t kFileVersion3Offset = 0x5A;
inline constexpr std::size_t kEncryption2Offset = 0x5C;
inline constexpr std::size_t kUpdateTimeOffset = 0x60;
inline constexpr std::size_t kHiFieldIdOffset = 0x64;
inline constexpr std::size_t kHiFieldIdInfoOffset = 0x66;
inline constexpr std::size_t kCodePageOffset = 0x6A;
inline constexpr std::size_t kUnknown6COffset = 0x6C;
inline constexpr std::size_t kDataHeaderEnd = 0x78;

inline constexpr std::uint8_t kFileTypeKeyed = 0;
inline constexpr std::uint8_t kFileTypePrimaryIndex = 1;
inline constexpr std::uint8_t kFileTypeNotKeyed = 2;
inline constexpr std::uint8_t kLastFileType = 8;

inline constexpr std::uint32_t kEncryptionSeeDataHeader = 0xFF00FF00;

inline constexpr std::size_t kTableNameSize = 79;
inline constexpr std::size_t kLevel70TableNameSize = 261;
inline constexpr std::size_t kBlockHeaderSize = 6;
inline constexpr std::size_t kBcdStorageSize = 17;

// Field types (the byte in the field list).
inline constexpr std::uint8_t kTypeAlpha = 0x01;
inline constexpr std::uint8_t kTypeDate = 0x02;
inline constexpr std::uint8_t kTypeShort = 0x03;
inline constexpr std::uint8_t kTypeLong = 0x04;
inline constexpr std::uint8_t kTypeCurrency = 0x05;
inline constexpr std::uint8_t kTypeNumber = 0x06;
inline constexpr std::uint8_t kTypeLogical = 0x09;
inline constexpr std::uint8_t kTypeMemo = 0x0C;
inline constexpr std::uint8_t kTypeBlob = 0x0D;
inline constexpr std::uint8_t kTypeFormattedMemo = 0x0E;
inline constexpr std::uint8_t kTypeOle = 0x0F;
inline constexpr std::uint8_t kTypeGraphic = 0x10;
inline constexpr std::uint8_t kTypeTime = 0x14;
inline constexpr std::uint8_t kTypeTimestamp = 0x15;
inline constexpr std::uint8_t kTypeAutoInc = 0x16;
inline constexpr std::uint8_t kTypeBcd = 0x17;
inline constexpr std::uint8_t kTypeBytes = 0x18;

// The level (30, 35, 40, 50, 70) of a file version byte; 0 when unknown.
int LevelOfFileVersion(std::uint8_t file_version);
// The file version byte written for a level; 0 when the level is unknown.
std::uint8_t FileVersionOfLevel(int level);
// The block size code of a block size in bytes; 0 when no code has that size.
std::uint8_t BlockSizeCode(std::uint32_t block_size);
// Where the field list starts for a file version byte (0x58 or 0x78).
std::size_t FieldListOffset(std::uint8_t file_version);
// Bytes of the table name area for a file version byte (79 or 261).
std::size_t TableNameSize(std::uint8_t file_version);

// True when the file type and file version bytes of the first `n` bytes
// are those of a .DB table.
bool IsDbTableMark(const std::uint8_t* bytes, std::size_t n);

// Parses a .DB header. `bytes` holds the file's first `n` bytes, at least
// min(file_size, 0xFFFF); `file_size` is the file's real length; `path` names
// the file in a failure's detail. Only reads `bytes`.
// Failure: kUnknownTableType for a file of another type (.PX, .Xnn, ...) or
// no Paradox file at all, kUnsupportedVersion for a file version byte it
// does not know, kCorruptHeader for a truncated or inconsistent header.
Result<TableDescription> ParseDbHeader(const std::string& path, const std::uint8_t* bytes,
                                       std::size_t n, std::uint64_t file_size);

}  // namespace engine::paradox
