// Builds whole tables in memory, then writes them through the family
// commit. The byte layouts are in dbase/dbf_header.h and paradox/db_header.h;
// the Paradox header comes from paradox_build.h.
#include "engine/testing/writer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>

#include "engine/base/byte_order.h"
#include "engine/dbase/dbf_header.h"
#include "engine/paradox/db_header.h"
#include "engine/storage/family_commit.h"
#include "engine/testing/paradox_build.h"

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Status Invalid(const std::string& what) { return Status::Error(kInvalidParameter, what); }

// The files of a new table, each with its bytes, committed together
// (storage/family_commit.h): on failure no target is left behind. A target
// that exists already is kTableExists, and nothing is written.
using NewFiles = std::vector<std::pair<std::string, Bytes>>;

Status CommitNewFiles(Env& env, const std::string& table_path, const NewFiles& files) {
  for (const auto& [target, bytes] : files) {
    if (env.Kind(target) != FileKind::kMissing) return Status::Error(kTableExists, target);
  }
  FamilyCommit commit(env, table_path);
  for (const auto& [target, bytes] : files) {
    TS_ASSIGN_OR_RETURN(File * file, commit.Stage(target));
    if (!bytes.empty()) TS_RETURN_IF_ERROR(file->WriteAt(0, bytes.data(), bytes.size()));
  }
  return commit.Commit();
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct Date {
  int year = 0, month = 0, day = 0;
};

// YYYYMMDD with a real calendar day.
bool ParseDate(const std::string& text, Date* date) {
  if (text.size() != 8 || !AllDigits(text)) return false;
  date->year = std::stoi(text.substr(0, 4));
  date->month = std::stoi(text.substr(4, 2));
  date->day = std::stoi(text.substr(6, 2));
  if (date->year < 1 || date->month < 1 || date->month > 12 || date->day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (date->year % 4 == 0 && date->year % 100 != 0) || date->year % 400 == 0;
  const int days = kDays[date->month - 1] + (date->month == 2 && leap ? 1 : 0);
  return date->day <= days;
}

// Days since 0001-01-01 in the proleptic Gregorian calendar (that day is 0).
std::int64_t DaysSinceYearOne(const Date& d) {
  // Days from civil, with March as the first month of the year.
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (d.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // era * 146097 + doe counts from 0000-03-01; 0001-01-01 is day 306.
  return era * 146097 + doe - 306;
}

// A decimal number as typed: sign, digits, optional point and digits.
struct Decimal {
  bool negative = false;
  std::string whole;     // without leading zeros; "0" for zero
  std::string fraction;  // as typed
};

bool ParseDecimal(const std::string& text, Decimal* out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) out->negative = text[i++] == '-';
  std::size_t point = text.find('.', i);
  std::string whole = text.substr(i, point == std::string::npos ? std::string::npos : point - i);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return false;
  if ((!whole.empty() && !AllDigits(whole)) || (!fraction.empty() && !AllDigits(fraction))) {
    return false;
  }
  const auto first = whole.find_first_not_of('0');
  out->whole = first == std::string::npos ? "0" : whole.substr(first);
  out->fraction = fraction;
  return true;
}

// ---- dBASE ----

std::string FieldError(const FieldSpec& f, const std::string& what) {
  return "field " + f.name + ": " + what;
}

Status CheckDbaseField(const FieldSpec& f, FieldSpec* fixed) {
  *fixed = f;
  if (f.name.empty() || f.name.size() > 10) return Invalid(FieldError(f, "name of 1 to 10 characters"));
  for (char c : f.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      return Invalid(FieldError(f, "name with letters, digits and '_' only"));
    }
  }
  auto fixed_length = [&](std::uint16_t length) -> Status {
    if (f.length != 0 && f.length != length) {
      return Invalid(FieldError(f, "length must be " + std::to_string(length)));
    }
    fixed->length = length;
    fixed->decimals = 0;
    return Status::Ok();
  };
  switch (f.type) {
    case 'C':
      if (f.length < 1 || f.length > 254) return Invalid(FieldError(f, "length 1 to 254"));
      fixed->decimals = 0;
      return Status::Ok();
    case 'N':
    case 'F':
      if (f.length < 1 || f.length > 20) return Invalid(FieldError(f, "length 1 to 20"));
      if (f.decimals > 0 && f.decimals + 2 > f.length) {
        return Invalid(FieldError(f, "decimals leave no room for the point"));
      }
      return Status::Ok();
    case 'D': return fixed_length(8);
    case 'L': return fixed_length(1);
    case 'M': return fixed_length(10);
    default:
      return Invalid(FieldError(f, std::string("type '") + f.type + "' is not C, N, F, D, L or M"));
  }
}

// The field's bytes for a value, or kInvalidParameter.
Status EncodeDbaseValue(const FieldSpec& f, const std::string& value, std::string* out) {
  const std::size_t width = f.length;
  if (value.empty()) {
    *out = std::string(width, ' ');
    return Status::Ok();
  }
  switch (f.type) {
    case 'C':
      if (value.size() > width) return Invalid(FieldError(f, "value longer than the field"));
      *out = value + std::string(width - value.size(), ' ');
      return Status::Ok();
    case 'N':
    case 'F': {
      Decimal d;
      if (!ParseDecimal(value, &d)) return Invalid(FieldError(f, "\"" + value + "\" is no number"));
      std::string fraction = d.fraction;
      while (fraction.size() > f.decimals && fraction.back() == '0') fraction.pop_back();
      if (fraction.size() > f.decimals) {
        return Invalid(FieldError(f, "\"" + value + "\" has more decimals than the field"));
      }
      fraction.resize(f.decimals, '0');
      std::string text = (d.negative ? "-" : "") + d.whole;
      if (f.decimals > 0) text += "." + fraction;
      if (text.size() > width) return Invalid(FieldError(f, "\"" + value + "\" does not fit"));
      *out = std::string(width - text.size(), ' ') + text;
      return Status::Ok();
    }
    case 'D': {
      Date date;
      if (!ParseDate(value, &date)) return Invalid(FieldError(f, "\"" + value + "\" is no YYYYMMDD date"));
      *out = value;
      return Status::Ok();
    }
    case 'L':
      if (value == "T" || value == "t") {
        *out = "T";
      } else if (value == "F" || value == "f") {
        *out = "F";
      } else {
        return Invalid(FieldError(f, "\"" + value + "\" is not T or F"));
      }
      return Status::Ok();
    default:
      return Invalid(FieldError(f, "no encoding"));
  }
}

std::string MemoPath(const std::string& dbf_path) {
  const std::string base = BaseName(dbf_path);
  const auto dot = base.rfind('.');
  const std::string stem = dbf_path.substr(0, dbf_path.size() - (dot == std::string::npos ? 0 : base.size() - dot));
  bool lower = false;
  if (dot != std::string::npos) {
    for (char c : base.substr(dot + 1)) lower = lower || std::islower(static_cast<unsigned char>(c));
  }
  return stem + (lower ? ".dbt" : ".DBT");
}

// Memo files: block 0 is the header, memos follow from block 1 on.
class MemoBuilder {
 public:
  MemoBuilder(int level, std::uint32_t block_size, const std::string& table_name)
      : level_(level), block_size_(block_size), bytes_(block_size, 0) {
    if (level_ == 4) {
      for (std::size_t i = 0; i < 8 && i < table_name.size(); ++i) {
        bytes_[dbase::kMemoTableNameOffset + i] = static_cast<std::uint8_t>(table_name[i]);
      }
      // Bytes 18 and 19 as dBASE IV and later files have them.
      bytes_[18] = 0x02;
      bytes_[19] = 0x01;
      PutLe16(&bytes_[dbase::kMemoBlockSizeOffset], static_cast<std::uint16_t>(block_size_));
    } else {
      bytes_[16] = 0x03;  // level 3 memo file mark
    }
  }

  // Appends a memo; returns its first block.
  Result<std::uint32_t> Add(const std::string& text) {
    const std::uint32_t block = static_cast<std::uint32_t>(bytes_.size() / block_size_);
    if (level_ == 4) {
      bytes_.insert(bytes_.end(), std::begin(dbase::kMemoLeadMark), std::end(dbase::kMemoLeadMark));
      std::uint8_t length[4];
      PutLe32(length, static_cast<std::uint32_t>(dbase::kMemoLeadSize + text.size()));
      bytes_.insert(bytes_.end(), length, length + 4);
      bytes_.insert(bytes_.end(), text.begin(), text.end());
    } else {
      if (text.find("\x1A\x1A") != std::string::npos) {
        return Status::Error(kInvalidParameter, "a level 3 memo cannot hold 0x1A 0x1A");
      }
      bytes_.insert(bytes_.end(), text.begin(), text.end());
      bytes_.push_back(dbase::kEndOfFile);
      bytes_.push_back(dbase::kEndOfFile);
    }
    bytes_.resize((bytes_.size() + block_size_ - 1) / block_size_ * block_size_, 0);
    return block;
  }

  Bytes Finish() {
    PutLe32(&bytes_[dbase::kMemoNextFreeOffset], static_cast<std::uint32_t>(bytes_.size() / block_size_));
    return std::move(bytes_);
  }

 private:
  int level_;
  std::uint32_t block_size_;
  Bytes bytes_;
};

// ---- Paradox ----

std::uint16_t ParadoxFieldSize(const ParadoxFieldSpec& f) {
  switch (f.type) {
    case ParadoxFieldType::kAlpha: return f.length;
    case ParadoxFieldType::kDate: return 4;
    case ParadoxFieldType::kShort: return 2;
    case ParadoxFieldType::kLong: return 4;
    case ParadoxFieldType::kNumber: return 8;
    case ParadoxFieldType::kLogical: return 1;
  }
  return 0;
}

bool ParseInteger(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  Decimal d;
  if (!ParseDecimal(text, &d) || !d.fraction.empty() || text.back() == '.') return false;
  if (d.whole.size() > 12) return false;
  const std::int64_t v = (d.negative ? -1 : 1) * std::stoll(d.whole);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

Status EncodeParadoxValue(const ParadoxFieldSpec& f, const std::string& value, std::uint8_t* out) {
  const std::uint16_t size = ParadoxFieldSize(f);
  std::memset(out, 0, size);
  if (value.empty()) return Status::Ok();
  auto bad = [&](const std::string& what) {
    return Invalid("field " + f.name + ": \"" + value + "\" " + what);
  };
  switch (f.type) {
    case ParadoxFieldType::kAlpha:
      if (value.size() > size) return bad("is longer than the field");
      std::memcpy(out, value.data(), value.size());
      return Status::Ok();
    case ParadoxFieldType::kDate: {
      Date date;
      if (!ParseDate(value, &date)) return bad("is no YYYYMMDD date");
      // Day 1 is 0001-01-01.
      paradox::PutLongValue(out, static_cast<std::int32_t>(DaysSinceYearOne(date) + 1));
      return Status::Ok();
    }
    case ParadoxFieldType::kShort: {
      std::int64_t v;
      // -32768 is the empty value's pattern once inverted; it is not stored.
      if (!ParseInteger(value, -32767, 32767, &v)) return bad("is no short integer");
      paradox::PutShortValue(out, static_cast<std::int16_t>(v));
      return Status::Ok();
    }
    case ParadoxFieldType::kLong: {
      std::int64_t v;
      if (!ParseInteger(value, -2147483647LL, 2147483647LL, &v)) return bad("is no long integer");
      paradox::PutLongValue(out, static_cast<std::int32_t>(v));
      return Status::Ok();
    }
    case ParadoxFieldType::kNumber: {
      Decimal d;
      if (!ParseDecimal(value, &d) || d.whole.size() > 300) return bad("is no number");
      paradox::PutNumberValue(out, std::stod(value));
      return Status::Ok();
    }
    case ParadoxFieldType::kLogical:
      if (value != "T" && value != "t" && value != "F" && value != "f") {
        return bad("is not T or F");
      }
      paradox::PutLogicalValue(out, value == "T" || value == "t");
      return Status::Ok();
  }
  return bad("has no encoding");
}

}  // namespace

std::vector<std::uint8_t> EmptyNtx(const std::string& key, std::uint16_t length,
                                   const std::string& filter, std::uint16_t decimals,
                                   bool descending) {
  std::vector<std::uint8_t> file(2048, 0);
  const auto item = static_cast<std::uint16_t>(length + 8);
  const auto most = static_cast<std::uint16_t>((1022 / (item + 2) - 1) & ~1);
  PutLe16(file.data(), 6);
  PutLe16(file.data() + 2, 1);
  PutLe32(file.data() + 4, 1024);
  PutLe16(file.data() + 12, item);
  PutLe16(file.data() + 14, length);
  PutLe16(file.data() + 16, decimals);
  PutLe16(file.data() + 18, most);
  PutLe16(file.data() + 20, most / 2);
  std::memcpy(file.data() + 22, key.data(), std::min<std::size_t>(key.size(), 255));
  file[280] = descending ? 1 : 0;
  std::memcpy(file.data() + 282, filter.data(), std::min<std::size_t>(filter.size(), 255));
  for (std::uint16_t i = 0; i <= most; ++i) {
    PutLe16(file.data() + 1024 + 2 + 2 * i, static_cast<std::uint16_t>(2 + 2 * (most + 1) + i * item));
  }
  return file;
}

Status WriteDbaseTable(Env& env, const std::string& path, const DbaseTableSpec& layout) {
  if (layout.level != 3 && layout.level != 4) return Invalid("dBASE level must be 3 or 4");
  if (layout.fields.empty() || layout.fields.size() > (layout.level == 3 ? 128u : 255u)) {
    return Invalid("a dBASE table needs 1 to " + std::string(layout.level == 3 ? "128" : "255") +
                   " fields");
  }
  std::vector<FieldSpec> fields(layout.fields.size());
  std::uint32_t record_length = 1;
  bool memo = false;
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    TS_RETURN_IF_ERROR(CheckDbaseField(layout.fields[i], &fields[i]));
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].name == fields[i].name) return Invalid(FieldError(fields[i], "name used twice"));
    }
    record_length += fields[i].length;
    memo = memo || fields[i].type == 'M';
  }
  if (record_length > 0xFFFF) return Invalid("record longer than 65535 bytes");
  const std::uint32_t block_size = layout.level == 4 ? layout.memo_block_size : dbase::kLevel3MemoBlockSize;
  if (memo && (block_size < 64 || block_size % 64 != 0 || block_size > 32768)) {
    return Invalid("memo block size must be a multiple of 64 from 64 to 32768");
  }

  const std::size_t header_length =
      dbase::kHeaderPartSize + fields.size() * dbase::kFieldDescriptorSize + 1;
  Bytes dbf(header_length, 0);
  dbf[dbase::kVersionOffset] = !memo ? dbase::kVersionNoMemo
                               : layout.level == 3 ? dbase::kVersionLevel3Memo
                                                 : dbase::kVersionLevel4Memo;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  dbf[dbase::kLastUpdateOffset] = static_cast<std::uint8_t>(today.tm_year % 256);
  dbf[dbase::kLastUpdateOffset + 1] = static_cast<std::uint8_t>(today.tm_mon + 1);
  dbf[dbase::kLastUpdateOffset + 2] = static_cast<std::uint8_t>(today.tm_mday);
  PutLe32(&dbf[dbase::kRecordCountOffset], static_cast<std::uint32_t>(layout.records.size()));
  PutLe16(&dbf[dbase::kHeaderLengthOffset], static_cast<std::uint16_t>(header_length));
  PutLe16(&dbf[dbase::kRecordLengthOffset], static_cast<std::uint16_t>(record_length));
  dbf[dbase::kLanguageDriverOffset] = layout.language_driver;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint8_t* d = &dbf[dbase::kHeaderPartSize + i * dbase::kFieldDescriptorSize];
    std::memcpy(d, fields[i].name.data(), fields[i].name.size());
    d[dbase::kFieldTypeOffset] = static_cast<std::uint8_t>(fields[i].type);
    d[dbase::kFieldLengthOffset] = static_cast<std::uint8_t>(fields[i].length);
    d[dbase::kFieldDecimalsOffset] = fields[i].decimals;
  }
  dbf[header_length - 1] = dbase::kFieldTerminator;

  std::string stem = BaseName(path);
  stem = stem.substr(0, stem.rfind('.'));
  MemoBuilder memos(layout.level, block_size, stem);
  dbf.reserve(header_length + layout.records.size() * record_length + 1);
  for (std::size_t r = 0; r < layout.records.size(); ++r) {
    const RecordSpec& record = layout.records[r];
    if (record.values.size() != fields.size()) {
      return Invalid("record " + std::to_string(r + 1) + " has " +
                     std::to_string(record.values.size()) + " values for " +
                     std::to_string(fields.size()) + " fields");
    }
    dbf.push_back(record.deleted ? dbase::kRecordDeleted : dbase::kRecordLive);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string text;
      if (fields[i].type == 'M' && !record.values[i].empty()) {
        TS_ASSIGN_OR_RETURN(const std::uint32_t block, memos.Add(record.values[i]));
        const std::string number = std::to_string(block);
        text = std::string(fields[i].length - number.size(), ' ') + number;
      } else {
        TS_RETURN_IF_ERROR(EncodeDbaseValue(fields[i], record.values[i], &text));
      }
      dbf.insert(dbf.end(), text.begin(), text.end());
    }
  }
  dbf.push_back(dbase::kEndOfFile);

  NewFiles files;
  if (memo) files.emplace_back(MemoPath(path), memos.Finish());
  files.emplace_back(path, std::move(dbf));
  return CommitNewFiles(env, path, files);
}

Status WriteParadoxTable(Env& env, const std::string& path, const ParadoxTableSpec& layout) {
  using namespace paradox;
  TS_RETURN_IF_ERROR(CheckLevelAndBlockSize(layout.level, layout.block_size));
  if (layout.fields.empty() || layout.fields.size() > 255) {
    return Invalid("a Paradox table needs 1 to 255 fields");
  }
  DbHeaderSpec header;
  header.level = layout.level;
  header.block_size = layout.block_size;
  std::uint32_t record_size = 0;
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const ParadoxFieldSpec& f = layout.fields[i];
    if (f.name.empty() || f.name.size() > 25 || f.name.find('\0') != std::string::npos) {
      return Invalid("field " + std::to_string(i + 1) + ": name of 1 to 25 characters");
    }
    if (f.type == ParadoxFieldType::kAlpha && (f.length < 1 || f.length > 255)) {
      return Invalid("field " + f.name + ": alpha length 1 to 255");
    }
    if (ParadoxFieldSize(f) == 0) return Invalid("field " + f.name + ": unknown type");
    record_size += ParadoxFieldSize(f);
    header.fields.push_back({static_cast<std::uint8_t>(f.type),
                             static_cast<std::uint8_t>(ParadoxFieldSize(f)), f.name});
  }
  if (record_size > layout.block_size - kBlockHeaderSize) {
    return Invalid("record of " + std::to_string(record_size) + " bytes does not fit a block");
  }

  const std::size_t nf = layout.fields.size();
  const std::size_t per_block = (layout.block_size - kBlockHeaderSize) / record_size;
  const std::size_t record_count = layout.records.size();
  const std::size_t blocks = (record_count + per_block - 1) / per_block;
  if (blocks > 0xFFFF) return Invalid("too many records for a Paradox table");

  header.file_name = BaseName(path);
  header.record_count = static_cast<std::uint32_t>(record_count);
  header.used_blocks = static_cast<std::uint16_t>(blocks);
  header.file_blocks = static_cast<std::uint16_t>(blocks);
  header.first_block = blocks > 0 ? 1 : 0;
  header.last_block = static_cast<std::uint16_t>(blocks);
  header.change_count = 2;
  header.update_time = static_cast<std::uint32_t>(std::time(nullptr));
  TS_ASSIGN_OR_RETURN(Bytes db, BuildDbHeader(header));
  const std::size_t header_size = db.size();
  db.resize(header_size + blocks * layout.block_size, 0);

  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* block = db.data() + header_size + b * layout.block_size;
    const std::size_t first = b * per_block;
    const std::size_t count = std::min(per_block, record_count - first);
    PutBlockHead(block, static_cast<std::uint16_t>(b + 1 < blocks ? b + 2 : 0),
                 static_cast<std::uint16_t>(b), static_cast<std::uint32_t>(count),
                 static_cast<std::uint16_t>(record_size));
    std::uint8_t* out = block + kBlockHeaderSize;
    for (std::size_t r = first; r < first + count; ++r) {
      const auto& values = layout.records[r];
      if (values.size() != nf) {
        return Invalid("record " + std::to_string(r + 1) + " has " +
                       std::to_string(values.size()) + " values for " + std::to_string(nf) +
                       " fields");
      }
      for (std::size_t i = 0; i < nf; ++i) {
        TS_RETURN_IF_ERROR(EncodeParadoxValue(layout.fields[i], values[i], out));
        out += ParadoxFieldSize(layout.fields[i]);
      }
    }
  }
  return CommitNewFiles(env, path, {{path, std::move(db)}});
}

}  // namespace engine
