/*
 * Turns the leading bytes of a table file into a TableDescription, or into an error that gives the
 * offset of the trouble. ParseFoxHeader settles the version first, because the width of memo
 * fields and the meaning of the flags byte in a descriptor depend on it. It then checks the fixed
 * part, walks the descriptors up to their terminator, and finally compares the record length with
 * the sum of the field lengths. Bytes after the terminator, such as the backlink, are not
 * examined.
 */
#include "engine/foxpro/fox_header.h"

#include <cstdio>

#include "engine/base/byte_order.h"

namespace engine::foxpro {
namespace {

constexpr std::uint8_t kFieldTerminator = 0x0D;

// Pads to two digits, so 3 gives "0x03". Even a full 32-bit value takes 11 bytes with its zero and
// fits the buffer.
std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// Zero means that the version byte is not recognized. Both IsFoxProVersion and ParseFoxHeader rest
// on that, so a version added here is accepted by both; a Visual FoxPro one must also be added to
// IsVisualFoxPro, or its memo fields are held to the wrong width.
int LevelOf(std::uint8_t version_byte) {
  switch (version_byte) {
    case kVersionFoxBase: return 1;
    case kVersionFoxPro2Memo: return 2;
    case kVersionVisual: return 3;
    case kVersionVisualAutoIncrement: return 8;
    case kVersionVisualVarchar: return 9;
    default: return 0;
  }
}

// The width a field of `type` must have, 0 when any width from 1 up goes.
std::uint8_t FixedWidth(char type, bool visual) {
  switch (type) {
    case 'D': case 'T': case 'Y': case 'B': return 8;
    case 'I': return 4;
    case 'L': return 1;
    case 'M': case 'G': case 'W': case 'P': return visual ? 4 : 10;
    default: return 0;
  }
}

bool KnownType(char type) {
  switch (type) {
    case 'C': case 'N': case 'F': case 'L': case 'D': case 'M': case 'G': case 'P':
    case 'T': case 'Y': case 'B': case 'I': case 'V': case 'Q': case 'W': case '0':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsFoxProVersion(std::uint8_t version_byte) { return LevelOf(version_byte) != 0; }

bool IsVisualFoxPro(std::uint8_t version_byte) {
  return version_byte == kVersionVisual || version_byte == kVersionVisualAutoIncrement ||
         version_byte == kVersionVisualVarchar;
}

bool IsMemoType(char type) { return type == 'M' || type == 'G' || type == 'W' || type == 'P'; }

Result<TableDescription> ParseFoxHeader(const std::string& path, const std::uint8_t* bytes,
                                        std::size_t n, std::uint64_t file_size) {
  // Must precede the read of the version byte, which would otherwise run past an empty buffer.
  if (n == 0) return Status::Corrupt(kCorruptHeader, path, 0, "the file is empty");
  TableDescription desc;
  desc.type_name = kTypeName;
  desc.version_byte = bytes[kVersionOffset];
  desc.level = LevelOf(desc.version_byte);
  // Tested before the size, so a short file of another kind is reported as an unknown type and not
  // as a corrupt header.
  if (desc.level == 0) {
    return Status::Corrupt(kUnknownTableType, path, kVersionOffset,
                           "version byte " + Hex(desc.version_byte) + " is no FoxPro table");
  }
  const bool visual = IsVisualFoxPro(desc.version_byte);
  if (n < kHeaderPartSize) {
    return Status::Corrupt(kCorruptHeader, path, n, "the file ends inside the 32-byte file header");
  }
  desc.record_count = GetLe32(bytes + kRecordCountOffset);
  desc.header_length = GetLe16(bytes + kHeaderLengthOffset);
  desc.record_length = GetLe16(bytes + kRecordLengthOffset);
  const std::uint8_t flags = bytes[kTableFlagsOffset];
  desc.has_production_index = (flags & kFlagStructuralIndex) != 0;
  // Two of the three signs of a memo file; the third, a field of a memo type, is added in the loop
  // below.
  desc.has_memo = (flags & kFlagMemo) != 0 || desc.version_byte == kVersionFoxPro2Memo;
  desc.language_driver = bytes[kCodePageOffset];
  // The least possible length is 33, the file header and the terminator. A table of that length
  // still fails later for having no fields.
  if (desc.header_length < kHeaderPartSize + 1) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderLengthOffset,
                           "header length " + std::to_string(desc.header_length) +
                               " is shorter than the file header and its terminator");
  }
  // Compared with the size of the file, as `bytes` may hold just its beginning. The loop below
  // reads up to the header length without consulting `n`, so the caller has to supply at least
  // that many bytes.
  if (desc.header_length > file_size) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderLengthOffset,
                           "header length " + std::to_string(desc.header_length) +
                               " runs past the end of the file (" + std::to_string(file_size) +
                               " bytes)");
  }
  const std::size_t header_end = desc.header_length;
  std::size_t pos = kHeaderPartSize;
  std::uint32_t field_bytes = 0;
  // With three fields the descriptors start at 32, 64 and 96, and the terminator is at 128. The
  // header length is then 129, or 392 with the backlink of 263 bytes.
  while (true) {
    if (pos >= header_end) {
      return Status::Corrupt(kCorruptHeader, path, pos,
                             "no 0x0D terminator after the field descriptors within the "
                             "header length");
    }
    if (bytes[pos] == kFieldTerminator) break;
    // Comes after the terminator test, because the terminator takes one byte and may be the last
    // of the header, where no whole descriptor would fit.
    if (pos + kFieldDescriptorSize > header_end) {
      return Status::Corrupt(kCorruptHeader, path, pos,
                             "field descriptor runs past the header length " +
                                 std::to_string(desc.header_length));
    }
    const std::uint8_t* d = bytes + pos;
    FieldInfo field;
    std::size_t len = 0;
    while (len < 11 && d[len] != 0) ++len;
    field.name.assign(reinterpret_cast<const char*>(d), len);
    field.type = static_cast<char>(d[11]);
    field.length = d[16];
    field.decimals = d[17];
    // Outside Visual FoxPro this byte is ignored and the field keeps its default flags.
    if (visual) field.flags = d[18];
    // Checked first because the messages that follow identify the field by its name.
    if (field.name.empty()) {
      return Status::Corrupt(kCorruptHeader, path, pos, "field descriptor without a name");
    }
    if (!KnownType(field.type)) {
      return Status::Corrupt(kCorruptHeader, path, pos + 11,
                             "field " + field.name + " has type byte " + Hex(d[11]) +
                                 ", no FoxPro field type");
    }
    if (field.length == 0) {
      return Status::Corrupt(kCorruptHeader, path, pos + 16,
                             "field " + field.name + " has length 0");
    }
    // A memo field of length 10 passes in a FoxPro 2 table and is refused in a Visual FoxPro one,
    // which needs 4. Types without a fixed width, such as C and N, accept any length that got past
    // the zero test.
    if (const std::uint8_t width = FixedWidth(field.type, visual);
        width != 0 && field.length != width) {
      return Status::Corrupt(kCorruptHeader, path, pos + 16,
                             "field " + field.name + " (type " + field.type + ") has length " +
                                 std::to_string(field.length) + "; " + std::to_string(width) +
                                 " expected");
    }
    if (IsMemoType(field.type)) desc.has_memo = true;
    // A 16-bit header length leaves room for at most 2046 descriptors of up to 255 bytes each,
    // about 522,000 in all. That fits 32 bits but not 16, where the sum could wrap round to a
    // matching record length.
    field_bytes += field.length;
    desc.fields.push_back(std::move(field));
    pos += kFieldDescriptorSize;
  }
  if (desc.fields.empty()) {
    return Status::Corrupt(kCorruptHeader, path, pos, "the table has no fields");
  }
  // The extra byte is the deletion flag: fields of 10, 8 and 8 bytes need a record length of 27.
  if (field_bytes + 1 != desc.record_length) {
    return Status::Corrupt(kCorruptHeader, path, kRecordLengthOffset,
                           "record length " + std::to_string(desc.record_length) +
                               " differs from 1 + the field lengths (" +
                               std::to_string(field_bytes + 1) + ")");
  }
  return desc;
}

}  // namespace engine::foxpro
