// Parsing of the .DBF header; the layout is in dbf_header.h.
#include "engine/dbase/dbf_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/base/byte_order.h"

namespace engine::dbase {
namespace {

struct VersionInfo {
  int level = 0;  // 0: not a table we open
  bool memo = false;
};

// Version bytes of other dialects and levels: dBASE II and FoxBASE, FoxPro
// and Visual FoxPro, dBASE IV SQL tables, HiPer-Six.
bool IsForeignVersion(std::uint8_t v) {
  // A byte listed here only changes the refusal: the parser answers kUnsupportedVersion for it,
  // and kUnknownTableType for other bytes it does not read.
  switch (v) {
    case 0x02: case 0x05: case 0x07: case 0x30: case 0x31: case 0x32: case 0x43:
    case 0x63: case 0x7B: case 0xB3: case 0xCB: case 0xE5: case 0xF5: case 0xFB:
      return true;
    default:
      return false;
  }
}

// At least two digits, so 3 prints as 0x03. The widest 32-bit value takes ten characters and a
// NUL, which fits the buffer.
std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

// These five bytes are the ones ParseDbfHeader's switch accepts. The two lists must stay in step,
// or a file would be claimed by the driver and then refused by the parser.
bool IsDbaseVersion(std::uint8_t version_byte) {
  switch (version_byte) {
    case kVersionNoMemo: case kVersionLevel3Memo: case kVersionLevel4Memo:
    case kVersionLevel7: case kVersionLevel7Memo:
      return true;
    default:
      return false;
  }
}

Result<TableDescription> ParseDbfHeader(const std::string& path, const std::uint8_t* bytes,
                                        std::size_t n, std::uint64_t file_size) {
  // Must come first: the version byte is read next, before the check against the full header part.
  if (n == 0) return Status::Corrupt(kCorruptHeader, path, 0, "the file is empty");

  TableDescription desc;
  desc.type_name = "DBASE";
  desc.version_byte = bytes[kVersionOffset];
  switch (desc.version_byte) {
    case kVersionNoMemo: desc.level = 3; break;
    case kVersionLevel3Memo: desc.level = 3; desc.has_memo = true; break;
    case kVersionLevel4Memo: desc.level = 4; desc.has_memo = true; break;
    case kVersionLevel7: desc.level = 7; break;
    case kVersionLevel7Memo: desc.level = 7; desc.has_memo = true; break;
    default:
      if (IsForeignVersion(desc.version_byte)) {
        return Status::Corrupt(kUnsupportedVersion, path, kVersionOffset,
                               "version byte " + Hex(desc.version_byte) +
                                   " belongs to another dBASE dialect or level");
      }
      return Status::Corrupt(kUnknownTableType, path, kVersionOffset,
                             "version byte " + Hex(desc.version_byte) + " is no dBASE table");
  }

  // Taken from the version byte alone. The later change of a 0x03 table to level 4 does not affect
  // it, as levels 3 and 4 share one layout.
  const bool level7 = desc.level == 7;
  const std::size_t part = level7 ? kLevel7HeaderPartSize : kHeaderPartSize;
  const std::size_t field_size = level7 ? kLevel7FieldDescriptorSize : kFieldDescriptorSize;
  // The fixed offsets read below all lie inside this part, so this one check covers them, the
  // level 7 driver name at 32 to 63 included.
  if (n < part) {
    return Status::Corrupt(kCorruptHeader, path, n,
                           "the file ends inside the " + std::to_string(part) +
                               "-byte file header");
  }

  desc.record_count = GetLe32(bytes + kRecordCountOffset);
  desc.header_length = GetLe16(bytes + kHeaderLengthOffset);
  desc.record_length = GetLe16(bytes + kRecordLengthOffset);
  desc.has_production_index = (bytes[kProductionIndexOffset] & 0x01) != 0;
  desc.language_driver = bytes[kLanguageDriverOffset];
  if (level7) {
    // Up to the first NUL; blanks around the name are not part of it.
    const char* name = reinterpret_cast<const char*>(bytes + kLanguageDriverNameOffset);
    // The name may fill all 32 bytes without a NUL, so the length is bounded.
    std::string text(name, strnlen(name, kLanguageDriverNameSize));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // With trailing blanks gone, a name of blanks only is empty and the search finds nothing; the
    // min turns that into position 0, which gives an empty name instead of an exception.
    desc.language_driver_name = text.substr(std::min(text.find_first_not_of(' '), text.size()));
  }
  // A 0x03 table with a production index is a level 4 table.
  if (desc.version_byte == kVersionNoMemo && desc.has_production_index) desc.level = 4;

  // The least is 33 bytes for levels 3 and 4, and 69 for level 7. A header of just that size still
  // fails below for having no fields.
  if (desc.header_length < part + 1) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderLengthOffset,
                           "header length " + std::to_string(desc.header_length) +
                               " is shorter than the file header and its terminator");
  }
  // Together with the caller's promise about `n`, this makes each read below header_end valid: a
  // 16-bit header length never exceeds kMaxHeaderLength.
  if (desc.header_length > file_size) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderLengthOffset,
                           "header length " + std::to_string(desc.header_length) +
                               " runs past the end of the file (" +
                               std::to_string(file_size) + " bytes)");
  }
  // The header lies within the file and so within `bytes`.
  const std::size_t header_end = desc.header_length;

  // These offsets count from the start of a descriptor, not from the start of the file.
  const std::size_t type_at = level7 ? kLevel7FieldTypeOffset : kFieldTypeOffset;
  const std::size_t length_at = level7 ? kLevel7FieldLengthOffset : kFieldLengthOffset;
  const std::size_t decimals_at = level7 ? kLevel7FieldDecimalsOffset : kFieldDecimalsOffset;
  const std::size_t name_size = level7 ? kLevel7FieldNameSize : kFieldNameSize;

  std::size_t pos = part;
  std::uint32_t field_bytes = 0;
  while (true) {
    if (pos >= header_end) {
      return Status::Corrupt(kCorruptHeader, path, pos,
                             "no 0x0D terminator after the field descriptors within the "
                             "header length");
    }
    // Tested before the descriptor's size, because the terminator may be the header's last byte.
    // With two level 3 fields and header length 97 it sits at 96, where a 32-byte descriptor would
    // no longer fit. Padding after it is not looked at.
    if (bytes[pos] == kFieldTerminator) break;
    // A descriptor may end exactly at header_end; the next round then reports the missing
    // terminator.
    if (pos + field_size > header_end) {
      return Status::Corrupt(kCorruptHeader, path, pos,
                             "field descriptor runs past the header length " +
                                 std::to_string(desc.header_length));
    }
    const std::uint8_t* d = bytes + pos;
    FieldInfo field;
    // Stops at the field's width, since a name may use all of it with no NUL.
    std::size_t len = 0;
    while (len < name_size && d[len] != 0) ++len;
    field.name.assign(reinterpret_cast<const char*>(d), len);
    field.type = static_cast<char>(d[type_at]);
    field.length = d[length_at];
    field.decimals = d[decimals_at];
    if (field.name.empty()) {
      return Status::Corrupt(kCorruptHeader, path, pos, "field descriptor without a name");
    }
    // Accepts printable ASCII except the blank. A type letter this driver does not know still
    // passes, so callers must handle the types they care about.
    if (d[type_at] < 0x21 || d[type_at] > 0x7E) {
      return Status::Corrupt(kCorruptHeader, path, pos + type_at,
                             "field " + field.name + " has type byte " + Hex(d[type_at]));
    }
    // One byte holds the length, so a field that passes is 1 to 255 bytes wide.
    if (field.length == 0) {
      return Status::Corrupt(kCorruptHeader, path, pos + length_at,
                             "field " + field.name + " has length 0");
    }
    // Cannot overflow: a 65535-byte header has room for fewer than 2048 descriptors of at most 255
    // bytes each.
    field_bytes += field.length;
    desc.fields.push_back(std::move(field));
    pos += field_size;
  }

  if (desc.fields.empty()) {
    return Status::Corrupt(kCorruptHeader, path, pos, "the table has no fields");
  }
  // The extra byte is the deletion flag: fields of 10 and 8 bytes need a record length of 19.
  // PackTable relies on this when it finds memo fields by adding up lengths from offset 1, as the
  // offsets then stay inside the record.
  if (field_bytes + 1 != desc.record_length) {
    return Status::Corrupt(kCorruptHeader, path, kRecordLengthOffset,
                           "record length " + std::to_string(desc.record_length) +
                               " differs from 1 + the field lengths (" +
                               std::to_string(field_bytes + 1) + ")");
  }
  return desc;
}

}  // namespace engine::dbase
