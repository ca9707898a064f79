/*
 * Turns a header description into the bytes of a Paradox header, and writes block heads and field
 * values into buffers the caller owns. BuildDbHeader checks its input and works out the full size
 * before it allocates, then fills the fixed fields by offset and the variable part with a running
 * position. The Put functions check nothing: the caller provides the room and keeps values in
 * range.
 */
#include "engine/testing/paradox_build.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/px_format.h"

namespace engine::paradox {
namespace {

void PutBe(std::uint8_t* p, std::uint64_t bits, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = static_cast<std::uint8_t>(bits >> (8 * (size - 1 - i)));
  }
}

}  // namespace

// Both lookups answer 0 for a value they do not know, which is what the checks rest on.
Status CheckLevelAndBlockSize(int level, std::uint32_t block_size) {
  if (FileVersionOfLevel(level) == 0) {
    return Status::Error(kInvalidParameter, "Paradox level must be 30, 35, 40, 50 or 70");
  }
  if (BlockSizeCode(block_size) == 0) {
    return Status::Error(kInvalidParameter, "block size must be 1, 2, 3, 4, 8, 16 or 32 KB");
  }
  return Status::Ok();
}

Result<std::vector<std::uint8_t>> BuildDbHeader(const DbHeaderSpec& layout) {
  TS_RETURN_IF_ERROR(CheckLevelAndBlockSize(layout.level, layout.block_size));
  const std::uint8_t version = FileVersionOfLevel(layout.level);
  const std::size_t n = layout.fields.size();
  if (!layout.field_numbers.empty() && layout.field_numbers.size() != n) {
    return Status::Error(kInvalidParameter, "field numbers must be one a field");
  }
  const std::size_t list_at = FieldListOffset(version);
  const std::size_t name_size = TableNameSize(version);
  std::size_t names = 0;
  std::uint32_t record_size = 0;
  for (const HeaderField& f : layout.fields) {
    names += f.name.size() + 1;
    // A BCD field's size byte holds its decimals, so its width in the record comes from the
    // constant.
    record_size += f.type == kTypeBcd ? kBcdStorageSize : f.size;
  }
  // The field list, the name pointers (memory addresses of the program that
  // wrote the file; zero here), the file's name, the field names, the field
  // numbers, the sort order and the label.
  const std::size_t used = list_at + n * 2 + 4 + n * 4 + name_size + names + n * 2 +
                           layout.sort_order.size() + 1 + (layout.label.empty() ? 0 : layout.label.size() + 1);
  // Rounds up to whole units: with 2048-byte units, 2100 used bytes take 4096. min_size is not
  // rounded, so it should be a multiple already.
  const std::size_t size = std::max<std::size_t>(
      layout.min_size, (used + kHeaderUnit - 1) / kHeaderUnit * kHeaderUnit);
  // Both sizes are stored in 16 bits, so this must come before the casts below. It covers `used`
  // as well, which is at most `size`.
  if (size > 0xFFFF || record_size > 0xFFFF) {
    return Status::Error(kInvalidParameter, "too many fields for a Paradox header");
  }

  // The zero fill matters: the skipped pointers and the ends of the names below are not written
  // again.
  std::vector<std::uint8_t> header(size, 0);
  std::uint8_t* h = header.data();
  PutLe16(h + kRecordSizeOffset, static_cast<std::uint16_t>(record_size));
  PutLe16(h + kHeaderSizeOffset, static_cast<std::uint16_t>(size));
  h[kFileTypeOffset] = layout.file_type;
  h[kBlockSizeCodeOffset] = BlockSizeCode(layout.block_size);
  PutLe32(h + kRecordCountOffset, layout.record_count);
  PutLe16(h + kUsedBlocksOffset, layout.used_blocks);
  PutLe16(h + kFileBlocksOffset, layout.file_blocks);
  PutLe16(h + kFirstBlockOffset, layout.first_block);
  PutLe16(h + kLastBlockOffset, layout.last_block);
  h[kIndexFieldNumberOffset] = layout.indexed_field;
  PutLe16(h + kFieldCountOffset, static_cast<std::uint16_t>(n));
  PutLe16(h + kKeyFieldCountOffset, layout.key_fields);
  // Versions 4.0 and later keep the encryption word in the data header.
  PutLe32(h + kEncryption1Offset, list_at == kDataHeaderEnd ? kEncryptionSeeDataHeader : 0);
  h[kSortOrderOffset] = layout.sort_order_id;
  h[kChangeCount1Offset] = layout.change_count;
  h[kChangeCount2Offset] = 1;
  h[kFileVersionOffset] = version;
  PutLe16(h + kMaxBlocksOffset, layout.file_blocks);
  // Constant bytes every table written by the native programs carries.
  h[kUnknown3EOffset] = 0x1F;
  h[kUnknown3EOffset + 1] = 0x0F;
  PutLe16(h + kFirstFreeBlockOffset, layout.first_free_block);
  PutLe16(h + kRealHeaderSizeOffset, static_cast<std::uint16_t>(used));
  h[kUnknown56Offset] = 0x20;
  // Only versions whose field list starts at kDataHeaderEnd have a data header to fill.
  if (list_at == kDataHeaderEnd) {
    PutLe16(h + kFileVersion2Offset, static_cast<std::uint16_t>(0x0100 | version));
    PutLe16(h + kFileVersion3Offset, static_cast<std::uint16_t>(0x0100 | version));
    PutLe32(h + kUpdateTimeOffset, layout.update_time);
    PutLe16(h + kHiFieldIdOffset, static_cast<std::uint16_t>(n + 1));
    PutLe16(h + kCodePageOffset, layout.code_page);
    h[kUnknown6COffset] = 0x01;
    h[kUnknown6COffset + 1] = 0x01;
  }

  // From here the order and the widths must match the sum in `used`; a part added to one belongs
  // in the other.
  std::size_t at = list_at;
  for (const HeaderField& f : layout.fields) {
    h[at++] = f.type;
    h[at++] = f.size;
  }
  at += 4 + n * 4;
  // The cut at name_size - 1 keeps a zero at the end of the name area.
  std::memcpy(h + at, layout.file_name.data(), std::min(layout.file_name.size(), name_size - 1));
  at += name_size;
  for (const HeaderField& f : layout.fields) {
    std::memcpy(h + at, f.name.data(), f.name.size());
    at += f.name.size() + 1;
  }
  for (std::size_t i = 0; i < n; ++i, at += 2) {
    const std::size_t number = layout.field_numbers.empty() ? i + 1 : layout.field_numbers[i];
    PutLe16(h + at, static_cast<std::uint16_t>(number));
  }
  std::memcpy(h + at, layout.sort_order.data(), layout.sort_order.size());
  at += layout.sort_order.size() + 1;
  std::memcpy(h + at, layout.label.data(), layout.label.size());
  return header;
}

// Writes six bytes and leaves the records behind them alone.
void PutBlockHead(std::uint8_t* block, std::uint16_t next, std::uint16_t previous,
                  std::uint32_t records, std::uint16_t record_size) {
  PutLe16(block, next);
  PutLe16(block + 2, previous);
  PutLe16(block + 4, AddDataSize(records, record_size));
}

// 1 becomes 80 01 and -1 becomes 7F FF, so comparing bytes puts -1 first.
void PutShortValue(std::uint8_t* p, std::int16_t value) {
  PutBe(p, static_cast<std::uint16_t>(value) ^ 0x8000u, 2);
}

void PutLongValue(std::uint8_t* p, std::int32_t value) {
  PutBe(p, static_cast<std::uint32_t>(value) ^ 0x80000000u, 4);
}

void PutNumberValue(std::uint8_t* p, double value) {
  // -0 equals 0, so this replaces it with +0. Otherwise its flipped bits would sort below 0 and
  // one value would have two encodings.
  if (value == 0) value = 0;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // 1.0 (3FF0...) becomes BFF0...; -1.0 (BFF0...) becomes 400F... and -2.0 (C000...) becomes
  // 3FFF..., so the larger negative magnitude sorts first.
  bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
  PutBe(p, bits, 8);
}

// Neither byte is zero, so false stays distinct from blank.
void PutLogicalValue(std::uint8_t* p, bool value) { p[0] = value ? 0x81 : 0x80; }

}  // namespace engine::paradox
