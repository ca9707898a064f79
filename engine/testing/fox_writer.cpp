/*
 * Builds whole FoxPro files in memory: tables with their memo files, and index files that hold
 * headers but no keys. BuildFoxTable sizes the header first, then walks the records once, adding
 * memos as it meets them, because a record stores the block number that FptBuilder::Add returns.
 * The index functions turn a FoxTag into header bytes for the xbase writers and answer an empty
 * vector when a writer fails.
 */
#include "engine/testing/fox_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/xbase/compact_writer.h"

namespace engine::testing {
namespace {

// Overwrites in place, so `out` must already reach at + bytes. Higher bits are dropped: 0x0188 in
// 2 bytes gives 88 01.
void PutLe(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutBe(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
}

bool IsMemo(char type) { return type == 'M' || type == 'G' || type == 'W' || type == 'P'; }

bool IsBinary(char type) {
  return type == 'I' || type == 'T' || type == 'Y' || type == 'B' || type == '0';
}

bool IsVisual(std::uint8_t version) { return version >= 0x30 && version <= 0x32; }

class FptBuilder {
 public:
  // The block size must not be zero, as Pad and Add divide by it. Padding the header puts the
  // first memo at block 8 for 64-byte blocks and at block 1 for 1024-byte ones; block 0 is header,
  // so BuildFoxTable can use 0 for no memo.
  explicit FptBuilder(std::uint16_t block_size) : block_size_(block_size) {
    bytes_.assign(512, '\0');
    bytes_[6] = static_cast<char>(block_size >> 8);
    bytes_[7] = static_cast<char>(block_size & 0xFF);
    Pad();
  }

  // The image is whole blocks between calls, so the division is exact. A text of 100 bytes takes
  // 108 with its lead, padded to two 64-byte blocks.
  std::uint32_t Add(const std::string& text) {
    const auto block = static_cast<std::uint32_t>(bytes_.size() / block_size_);
    std::string lead(8, '\0');
    PutBe(lead, 0, 1);
    PutBe(lead, 4, static_cast<std::uint32_t>(text.size()));
    bytes_ += lead + text;
    Pad();
    return block;
  }

  std::string Finish() {
    // The next free block equals the count of blocks, known only after the last memo is in.
    PutBe(bytes_, 0, static_cast<std::uint32_t>(bytes_.size() / block_size_));
    return bytes_;
  }

 private:
  void Pad() {
    const std::size_t rest = bytes_.size() % block_size_;
    if (rest != 0) bytes_.append(block_size_ - rest, '\0');
  }

  std::uint16_t block_size_;
  std::string bytes_;
};

}  // namespace

std::string FoxInteger(std::int32_t value) {
  std::string out(4, '\0');
  PutLe(out, 0, static_cast<std::uint32_t>(value), 4);
  return out;
}

std::string FoxCurrency(std::int64_t ten_thousandths) {
  std::string out(8, '\0');
  PutLe(out, 0, static_cast<std::uint64_t>(ten_thousandths), 8);
  return out;
}

std::string FoxDateTime(std::uint32_t julian_day, std::uint32_t milliseconds) {
  std::string out(8, '\0');
  PutLe(out, 0, julian_day, 4);
  PutLe(out, 4, milliseconds, 4);
  return out;
}

FoxFiles BuildFoxTable(const FoxTable& table) {
  const bool visual = IsVisual(table.version);
  bool has_memo = false;
  std::size_t record_length = 1;
  for (const FoxField& field : table.fields) {
    has_memo = has_memo || IsMemo(field.type);
    record_length += field.length;
  }
  // Three fields in a Visual FoxPro table give 32 + 96 + 1 + 263 = 392, where the first record
  // starts.
  const std::size_t header_length =
      32 + 32 * table.fields.size() + 1 + (visual ? 263 : 0);
  std::string dbf(header_length, '\0');
  dbf[0] = static_cast<char>(table.version);
  dbf[1] = 24;
  dbf[2] = 6;
  dbf[3] = 30;
  PutLe(dbf, 4, table.records.size(), 4);
  PutLe(dbf, 8, header_length, 2);
  PutLe(dbf, 10, record_length, 2);
  dbf[28] = static_cast<char>((table.structural_index_flag ? 0x01 : 0) | (has_memo ? 0x02 : 0));
  dbf[29] = static_cast<char>(table.code_page);
  std::size_t offset = 1;
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const FoxField& field = table.fields[i];
    const std::size_t at = 32 + 32 * i;
    // At most 10 of the 11 name bytes are filled, so a zero ends the name.
    std::memcpy(&dbf[at], field.name.data(), std::min<std::size_t>(field.name.size(), 10));
    dbf[at + 11] = field.type;
    PutLe(dbf, at + 12, offset, 4);
    dbf[at + 16] = static_cast<char>(field.length);
    dbf[at + 17] = static_cast<char>(field.decimals);
    dbf[at + 18] = static_cast<char>(field.flags);
    PutLe(dbf, at + 19, field.next_value, 4);
    dbf[at + 23] = static_cast<char>(field.step);
    offset += field.length;
  }
  dbf[32 + 32 * table.fields.size()] = 0x0D;
  if (visual) {
    std::memcpy(&dbf[32 + 32 * table.fields.size() + 1], table.backlink.data(),
                std::min<std::size_t>(table.backlink.size(), 263));
  }
  FptBuilder fpt(table.block_size);
  std::size_t orphan = 0;
  for (const FoxRecord& record : table.records) {
    std::string bytes(1, record.deleted ? '*' : ' ');
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
      const FoxField& field = table.fields[i];
      const std::string value = i < record.values.size() ? record.values[i] : "";
      std::string cell;
      if (IsMemo(field.type)) {
        std::uint32_t block = 0;
        if (!value.empty()) {
          // One orphan goes in ahead of each stored memo until they run out; those left follow the
          // last record. Two orphans and three memos are laid as orphan, memo, orphan, memo, memo.
          if (orphan < table.orphan_memos.size()) fpt.Add(table.orphan_memos[orphan++]);
          block = fpt.Add(value);
        }
        // A 4-byte field holds the block number in binary, zero for none. Other lengths hold
        // right-aligned digits, or blanks for none: block 8 in 10 bytes is nine blanks and an 8.
        if (field.length == 4) {
          cell.assign(4, '\0');
          PutLe(cell, 0, block, 4);
        } else {
          cell = block == 0 ? std::string(field.length, ' ') : std::to_string(block);
          cell.insert(0, field.length - cell.size(), ' ');
        }
      } else {
        // A longer value is cut without an error, which also keeps the padding count below from
        // wrapping.
        cell = value.substr(0, field.length);
        cell.append(field.length - cell.size(), IsBinary(field.type) ? '\0' : ' ');
      }
      bytes += cell;
    }
    dbf += bytes;
  }
  while (orphan < table.orphan_memos.size()) fpt.Add(table.orphan_memos[orphan++]);
  if (table.end_mark) dbf += '\x1A';
  FoxFiles files;
  files.dbf = std::move(dbf);
  // Without a memo field, the orphans added above are dropped with the builder.
  if (has_memo) files.fpt = fpt.Finish();
  return files;
}

namespace {

// The second 512 bytes hold the expression and the filter, each ended by a zero, and must have
// room for both. For the expression NAME, key_size is 5 and the filter starts at 517.
std::vector<std::uint8_t> TagHeader(const FoxTag& tag) {
  std::vector<std::uint8_t> header(1024, 0);
  header[12] = static_cast<std::uint8_t>(tag.key_length & 0xFF);
  header[13] = static_cast<std::uint8_t>(tag.key_length >> 8);
  header[14] = static_cast<std::uint8_t>(tag.options | (tag.filter.empty() ? 0 : 0x08));
  header[15] = 1;
  header[502] = tag.descending ? 1 : 0;
  const std::size_t key_size = tag.expression.size() + 1;
  const std::size_t for_size = tag.filter.size() + 1;
  header[504] = static_cast<std::uint8_t>(key_size);
  header[506] = static_cast<std::uint8_t>(for_size);
  header[510] = static_cast<std::uint8_t>(key_size);
  std::memcpy(header.data() + 512, tag.expression.data(), tag.expression.size());
  std::memcpy(header.data() + 512 + key_size, tag.filter.data(), tag.filter.size());
  return header;
}

}  // namespace

std::vector<std::uint8_t> EmptyIdx(const FoxTag& tag, const std::string& collation) {
  xbase::MemorySink sink;
  auto writer = xbase::CompactFileWriter::Idx(sink, 1);
  if (!writer.IsOk()) return {};
  FoxTag single = tag;
  single.options &= static_cast<std::uint8_t>(~0x40);  // not compound
  std::vector<std::uint8_t> header = TagHeader(single);
  // At most 8 bytes are copied, so the name ends before the descending flag at 502.
  std::memcpy(header.data() + 494, collation.data(), std::min<std::size_t>(collation.size(), 8));
  if (!collation.empty()) header[15] = 2;
  // The calls must run in this order. Ending the tag with no key added leaves it empty, and the
  // first failure skips the rest.
  if (!writer->BeginTag(header, tag.key_length, ' ').IsOk() ||
      !writer->EndTag().IsOk() || !writer->Finish().IsOk()) {
    return {};
  }
  return std::move(sink.Bytes());
}

std::vector<std::uint8_t> EmptyOldIdx(const FoxTag& tag) {
  std::vector<std::uint8_t> header(512, 0);
  header[12] = static_cast<std::uint8_t>(tag.key_length & 0xFF);
  header[13] = static_cast<std::uint8_t>(tag.key_length >> 8);
  header[14] = tag.filter.empty() ? 0 : 0x08;
  header[15] = 1;
  // The cut at 219 bytes leaves byte 235 zero, which ends the expression ahead of the filter at
  // 236.
  std::memcpy(header.data() + 16, tag.expression.data(), std::min<std::size_t>(tag.expression.size(), 219));
  std::memcpy(header.data() + 236, tag.filter.data(), std::min<std::size_t>(tag.filter.size(), 219));
  xbase::MemorySink sink;
  auto writer = xbase::OldIdxWriter::Start(sink, header);
  if (!writer.IsOk() || !writer->Finish().IsOk()) return {};
  return std::move(sink.Bytes());
}

std::vector<std::uint8_t> EmptyCdx(const std::vector<FoxTag>& tags) {
  std::vector<std::uint8_t> file_header(1024, 0);
  file_header[12] = 10;  // tag names
  file_header[14] = 0xE0;
  file_header[15] = 1;
  std::vector<std::string> names;
  std::vector<xbase::TagEntries> entries;
  // Names and entries are filled in step, so position i in both is the same tag.
  for (const FoxTag& tag : tags) {
    xbase::TagEntries tag_entries;
    tag_entries.header = TagHeader(tag);
    tag_entries.key_length = tag.key_length;
    names.push_back(tag.name);
    entries.push_back(std::move(tag_entries));
  }
  auto built = xbase::BuildCdx(file_header, names, entries, 1);
  return built.IsOk() ? std::move(built).Value() : std::vector<std::uint8_t>();
}

}  // namespace engine::testing
