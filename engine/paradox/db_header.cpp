// Parsing of the .DB header; the layout is in db_header.h.
#include "engine/paradox/db_header.h"

#include <cstdio>

#include "engine/base/byte_order.h"

namespace engine::paradox {
namespace {

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The bytes a field takes in the record, or 0 when the type byte and the
// size byte cannot describe a field.
std::uint16_t StoredSize(std::uint8_t type, std::uint8_t size) {
  switch (type) {
    case kTypeAlpha:
    case kTypeBytes:
      return size;
    case kTypeDate:
    case kTypeLong:
    case kTypeTime:
    case kTypeAutoInc:
      return size == 4 ? 4 : 0;
    case kTypeShort:
      return size == 2 ? 2 : 0;
    case kTypeCurrency:
    case kTypeNumber:
    case kTypeTimestamp:
      return size == 8 ? 8 : 0;
    case kTypeLogical:
      return size == 1 ? 1 : 0;
    case kTypeMemo:
    case kTypeBlob:
    case kTypeFormattedMemo:
    case kTypeOle:
    case kTypeGraphic:
      // A 10-byte blob reference after a leader of up to 240 bytes.
      return size >= 10 ? size : 0;
    case kTypeBcd:
      // The size byte holds the number of decimals.
      return size <= 32 ? kBcdStorageSize : 0;
    default:
      return 0;
  }
}

}  // namespace

int LevelOfFileVersion(std::uint8_t file_version) {
  switch (file_version) {
    case 3: return 30;
    case 4: return 35;
    case 5: case 6: case 7: case 8: case 9: return 40;
    case 10: case 11: return 50;
    case 12: return 70;
    default: return 0;
  }
}

std::uint8_t FileVersionOfLevel(int level) {
  switch (level) {
    case 30: return 3;
    case 35: return 4;
    case 40: return 9;
    case 50: return 11;
    case 70: return 12;
    default: return 0;
  }
}

std::uint8_t BlockSizeCode(std::uint32_t block_size) {
  switch (block_size) {
    case 1024: return 1;
    case 2048: return 2;
    case 3072: return 3;
    case 4096: return 4;
    case 8192: return 8;
    case 16384: return 16;
    case 32768: return 32;
    default: return 0;
  }
}

std::size_t FieldListOffset(std::uint8_t file_version) {
  return file_version >= 5 ? kDataHeaderEnd : kFixedPartSize;
}

std::size_t TableNameSize(std::uint8_t file_version) {
  return file_version >= 12 ? kLevel70TableNameSize : kTableNameSize;
}

bool IsDbTableMark(const std::uint8_t* bytes, std::size_t n) {
  if (n <= kFileVersionOffset) return false;
  const std::uint8_t type = bytes[kFileTypeOffset];
  return (type == kFileTypeKeyed || type == kFileTypeNotKeyed) &&
         LevelOfFileVersion(bytes[kFileVersionOffset]) != 0;
}

Result<TableDescription> ParseDbHeader(const std::string& path, const std::uint8_t* bytes,
                                       std::size_t n, std::uint64_t file_size) {
  // The file type and version bytes decide whether this is a .DB table at
  // all; they come before any length check so that other files of the
  // family and foreign files are named as such.
  if (n > kFileTypeOffset) {
    const std::uint8_t type = bytes[kFileTypeOffset];
    if (type != kFileTypeKeyed && type != kFileTypeNotKeyed) {
      return Status::Corrupt(kUnknownTableType, path, kFileTypeOffset,
                             type <= kLastFileType
                                 ? "file type " + std::to_string(type) +
                                       " is a Paradox index, not a .DB table"
                                 : "file type " + std::to_string(type) +
                                       " is no Paradox table");
    }
  }
  if (n > kFileVersionOffset) {
    const std::uint8_t version = bytes[kFileVersionOffset];
    if (LevelOfFileVersion(version) == 0) {
      // Small values are Paradox versions we do not know; the rest is no
      // Paradox header.
      const bool plausible = version != 0 && version < 0x20;
      return Status::Corrupt(plausible ? kUnsupportedVersion : kUnknownTableType, path,
                             kFileVersionOffset,
                             "file version byte " + Hex(version) +
                                 (plausible ? " is not supported" : " is no Paradox version"));
    }
  }
  if (n < kFixedPartSize) {
    return Status::Corrupt(kCorruptHeader, path, n,
                           "the file ends inside the " + std::to_string(kFixedPartSize) +
                               "-byte fixed header");
  }

  TableDescription desc;
  desc.type_name = "PARADOX";
  desc.file_type = bytes[kFileTypeOffset];
  desc.version_byte = bytes[kFileVersionOffset];
  desc.level = LevelOfFileVersion(desc.version_byte);
  desc.record_length = GetLe16(bytes + kRecordSizeOffset);
  desc.header_length = GetLe16(bytes + kHeaderSizeOffset);
  desc.record_count = GetLe32(bytes + kRecordCountOffset);
  desc.key_field_count = GetLe16(bytes + kKeyFieldCountOffset);

  const std::uint8_t code = bytes[kBlockSizeCodeOffset];
  if (BlockSizeCode(code * 1024u) != code || code == 0) {
    return Status::Corrupt(kCorruptHeader, path, kBlockSizeCodeOffset,
                           "block size code " + std::to_string(code) + " is not 1, 2, 3, 4, 8, "
                           "16 or 32");
  }
  desc.block_size = code * 1024u;

  const std::size_t list_at = FieldListOffset(desc.version_byte);
  if (desc.header_length < list_at) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderSizeOffset,
                           "header size " + std::to_string(desc.header_length) +
                               " is shorter than the fixed header (" + std::to_string(list_at) +
                               " bytes)");
  }
  if (desc.header_length > file_size) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderSizeOffset,
                           "header size " + std::to_string(desc.header_length) +
                               " runs past the end of the file (" + std::to_string(file_size) +
                               " bytes)");
  }
  // From here on the whole header lies within `bytes`.
  const std::size_t header_end = desc.header_length;

  if (desc.record_length == 0 || desc.record_length > desc.block_size - kBlockHeaderSize) {
    return Status::Corrupt(kCorruptHeader, path, kRecordSizeOffset,
                           "record size " + std::to_string(desc.record_length) +
                               " does not fit a block of " + std::to_string(desc.block_size) +
                               " bytes");
  }

  const std::uint16_t field_count = GetLe16(bytes + kFieldCountOffset);
  if (field_count == 0) {
    return Status::Corrupt(kCorruptHeader, path, kFieldCountOffset, "the table has no fields");
  }
  const std::size_t names_at = list_at + field_count * 2u + 4 + field_count * 4u +
                               TableNameSize(desc.version_byte);
  if (names_at > header_end) {
    return Status::Corrupt(kCorruptHeader, path, kFieldCountOffset,
                           std::to_string(field_count) +
                               " fields do not fit a header of " +
                               std::to_string(desc.header_length) + " bytes");
  }
  if (desc.key_field_count > field_count ||
      (desc.file_type == kFileTypeKeyed && desc.key_field_count == 0)) {
    return Status::Corrupt(kCorruptHeader, path, kKeyFieldCountOffset,
                           "key field count " + std::to_string(desc.key_field_count) +
                               " does not suit file type " + std::to_string(desc.file_type) +
                               " with " + std::to_string(field_count) + " fields");
  }

  std::uint32_t field_bytes = 0;
  std::size_t name_pos = names_at;
  for (std::size_t i = 0; i < field_count; ++i) {
    const std::size_t at = list_at + 2 * i;
    const std::uint8_t type = bytes[at];
    const std::uint8_t size = bytes[at + 1];
    const std::uint16_t stored = StoredSize(type, size);
    if (stored == 0) {
      return Status::Corrupt(kCorruptHeader, path, at,
                             "field " + std::to_string(i + 1) + " has type " + Hex(type) +
                                 " with size " + std::to_string(size));
    }
    FieldInfo field;
    field.type = static_cast<char>(type);
    field.length = stored;
    if (type == kTypeBcd) field.decimals = size;
    std::size_t end = name_pos;
    while (end < header_end && bytes[end] != 0) ++end;
    if (end >= header_end) {
      return Status::Corrupt(kCorruptHeader, path, name_pos,
                             "the name of field " + std::to_string(i + 1) +
                                 " runs past the header size");
    }
    field.name.assign(reinterpret_cast<const char*>(bytes + name_pos), end - name_pos);
    name_pos = end + 1;
    field_bytes += stored;
    desc.fields.push_back(std::move(field));
  }
  if (field_bytes != desc.record_length) {
    return Status::Corrupt(kCorruptHeader, path, kRecordSizeOffset,
                           "record size " + std::to_string(desc.record_length) +
                               " differs from the sum of the field sizes (" +
                               std::to_string(field_bytes) + ")");
  }

  const std::uint16_t file_blocks = GetLe16(bytes + kFileBlocksOffset);
  const std::uint16_t first_block = GetLe16(bytes + kFirstBlockOffset);
  const std::uint16_t last_block = GetLe16(bytes + kLastBlockOffset);
  if (first_block > file_blocks || last_block > file_blocks) {
    return Status::Corrupt(kCorruptHeader, path, first_block > file_blocks ? kFirstBlockOffset
                                                                           : kLastBlockOffset,
                           "first block " + std::to_string(first_block) + " or last block " +
                               std::to_string(last_block) + " lies beyond the " +
                               std::to_string(file_blocks) + " blocks of the file");
  }

  std::uint32_t encryption = GetLe32(bytes + kEncryption1Offset);
  if (encryption == kEncryptionSeeDataHeader) {
    encryption = list_at == kDataHeaderEnd ? GetLe32(bytes + kEncryption2Offset) : 0;
  }
  desc.encrypted = encryption != 0;
  return desc;
}

}  // namespace engine::paradox
