// make_scale_tables dbase DIR [RECORDS [MEMO_PERCENT]]
// make_scale_tables paradox DIR [BLOCKS [HEADER_BYTES]]
// make_scale_tables tags DIR [RECORDS]
//
// Writes tables at the limits of their formats, streaming: every file goes
// out front to back through a buffer, and no more than one record or block
// is held at a time, so that a table of several GB needs a few MB to make.
// The records are a function of their number, the same on every run.
//
//   dbase    SCALE.DBF .DBT .MDX: level 4 (0x8B), 251-byte records, RECORDS
//            of them (default 9,600,000: a .DBF of 2.4 GB, past 2^31 bytes
//            before and after a pack); one record in ten deleted; memos in
//            MEMO_PERCENT of the records (default 80), 20 to 3,000 bytes in
//            512-byte blocks (a .DBT of 5 GB, past 2^32 bytes before and
//            after a pack); a production .MDX of four tags (ID,
//            UPPER(NAME), DUE, AMOUNT descending).
//   paradox  SCALE.DB .X02: a keyed table (ID long integer key, NAME A20,
//            AMOUNT number, CODE short, TEXT A200: 234-byte records) in
//            32 KB blocks, BLOCKS of them (default 65535, the most a 16-bit
//            block count allows), after a header of HEADER_BYTES (default
//            63488, the largest whole number of 2 KB units a 16-bit header
//            size holds: the file then ends past 2^31 bytes). The chain
//            visits the blocks in shuffled order, every third block of it
//            half empty; one block in fifty is on the free list. The
//            secondary index on NAME (.X02) is written empty.
//   tags     TAGS47.DBF .MDX: level 4 without memos, 12 fields, RECORDS
//            (default 100,000), one in ten deleted, and a production .MDX
//            of 47 tags, the most its tag table holds: plain fields,
//            expressions, descending, unique and FOR tags.
//
// Index trees are written empty (one empty leaf a tag, no .PX, no .Y02):
// `tablesmith-engine reindex` builds them. Layouts: docs/formats/dbf.md,
// engine/dbase/mdx_format.h, engine/paradox/db_header.h, px_format.h; the
// Paradox headers, block heads and values come from
// engine/testing/paradox_build.h.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "engine/paradox/px_format.h"
#include "engine/testing/paradox_build.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A hash of a record number and a stream number: the record's "random" values.
std::uint64_t Mix(std::uint64_t record, std::uint64_t stream) {
  std::uint64_t x = record * 0x9E3779B97F4A7C15ull + stream * 0xD1B54A32D192ED03ull + 1;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint32_t Pick(std::uint64_t record, std::uint64_t stream, std::uint32_t below) {
  return static_cast<std::uint32_t>(Mix(record, stream) % below);
}

void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

[[noreturn]] void Fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// A file written front to back through a 4 MB buffer.
class Out {
 public:
  explicit Out(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) Fail(path);
    buffer_.resize(4 << 20);
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (std::fclose(file_) != 0) Fail(path_);
  }
  void Write(const void* p, std::size_t n) {
    if (std::fwrite(p, 1, n, file_) != n) Fail(path_);
    written_ += n;
  }
  void Write(const Bytes& v) { Write(v.data(), v.size()); }
  void Write(const std::string& s) { Write(s.data(), s.size()); }
  void Zeros(std::size_t n) {
    static const std::uint8_t kZeros[4096] = {};
    while (n > 0) {
      const std::size_t take = std::min(n, sizeof kZeros);
      Write(kZeros, take);
      n -= take;
    }
  }
  // Overwrites bytes already written (after a flush).
  void Patch(std::uint64_t offset, const void* p, std::size_t n) {
    if (std::fflush(file_) != 0 || fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fwrite(p, 1, n, file_) != n || fseeko(file_, 0, SEEK_END) != 0) {
      Fail(path_);
    }
  }
  std::uint64_t Written() const { return written_; }

 private:
  std::string path_;
  std::FILE* file_;
  std::vector<char> buffer_;
  std::uint64_t written_ = 0;
};

// Letters to cut text from: a fixed pseudo-random pool, so that long texts
// cost a copy, not a draw per byte.
const std::string& TextPool() {
  static const std::string pool = [] {
    static const char* const kWords[] = {"lorem", "ipsum", "valve", "spring", "north", "copper",
                                         "ledger", "invoice", "Harbour", "route", "Delta", "mill",
                                         "order", "stock", "crate", "amber", "quarry", "timber"};
    std::string text;
    for (std::uint64_t i = 0; text.size() < (1u << 16) + 4096; ++i) {
      text += kWords[Pick(i, 99, 18)];
      text += (Pick(i, 98, 9) == 0) ? ". " : " ";
    }
    return text;
  }();
  return pool;
}

std::string Text(std::uint64_t record, std::uint64_t stream, std::size_t length) {
  const std::string& pool = TextPool();
  std::string text;
  while (text.size() < length) {
    const std::size_t from = Pick(record, stream + text.size(), 1u << 16);
    text.append(pool, from, std::min<std::size_t>(length - text.size(), 4096));
  }
  return text;
}

std::string Pad(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

std::string Right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s.substr(0, width) : std::string(width - s.size(), ' ') + s;
}

std::string Date(std::uint64_t record, std::uint64_t stream) {
  char due[16];
  std::snprintf(due, sizeof due, "%04u%02u%02u", 1990 + Pick(record, stream, 40),
                1 + Pick(record, stream + 1, 12), 1 + Pick(record, stream + 2, 28));
  return due;
}

std::string Decimal(std::uint64_t whole, std::uint32_t cents) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%02u", static_cast<unsigned long long>(whole), cents);
  return text;
}

// dBASE level 4 tables and their production .MDX.

struct DbfField {
  const char* name;
  char type;
  int length;
  int decimals;
};

Bytes DbfHeader(const std::vector<DbfField>& fields, std::uint8_t version, bool production,
                std::uint32_t count) {
  const std::size_t header_length = 32 + 32 * fields.size() + 1;
  int record_length = 1;
  for (const DbfField& f : fields) record_length += f.length;
  Bytes h(header_length, 0);
  h[0] = version;
  h[1] = 126;
  h[2] = 1;
  h[3] = 15;
  PutLe32(&h[4], count);
  PutLe16(&h[8], static_cast<std::uint32_t>(header_length));
  PutLe16(&h[10], static_cast<std::uint32_t>(record_length));
  h[28] = production ? 1 : 0;
  h[29] = 0x57;  // ANSI
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint8_t* d = &h[32 + 32 * i];
    std::memcpy(d, fields[i].name, std::strlen(fields[i].name));
    d[11] = static_cast<std::uint8_t>(fields[i].type);
    d[16] = static_cast<std::uint8_t>(fields[i].length);
    d[17] = static_cast<std::uint8_t>(fields[i].decimals);
  }
  h[header_length - 1] = 0x0D;
  return h;
}

struct MdxTag {
  std::string name;
  std::string expression;
  char type;       // 'C', 'N', 'D'
  int key_length;  // 'N' 12, 'D' 8, 'C' the expression's width
  bool descending = false;
  bool unique = false;
  std::string filter = "";
};

// The .MDX with every tag defined and each tree an empty leaf: the file
// header and tag table (2048 bytes), then per tag its header block and the
// leaf. 1024-byte blocks. Tags are given sorted by name: the tag table's
// name tree is then a list down its right threads.
Bytes MdxSkeleton(const std::string& table_name, const std::vector<MdxTag>& tags) {
  constexpr std::uint32_t kBlockBytes = 1024;
  constexpr std::uint32_t kHeaderPages = 4;
  const std::uint32_t pages = kHeaderPages + static_cast<std::uint32_t>(tags.size()) * 4;
  Bytes m(std::size_t{pages} * 512, 0);
  m[0] = 2;
  m[1] = 126;
  m[2] = 1;
  m[3] = 15;
  std::memcpy(&m[4], table_name.data(), std::min<std::size_t>(table_name.size(), 16));
  PutLe16(&m[20], kBlockBytes / 512);
  PutLe16(&m[22], kBlockBytes);
  m[24] = 1;
  m[25] = 48;
  m[26] = 32;
  PutLe16(&m[28], static_cast<std::uint32_t>(tags.size()));
  PutLe32(&m[32], pages);
  m[44] = 126;
  m[45] = 1;
  m[46] = 15;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const MdxTag& t = tags[i];
    const std::uint32_t header_page = kHeaderPages + static_cast<std::uint32_t>(i) * 4;
    std::uint8_t* e = &m[544 + 32 * i];
    PutLe32(e, header_page);
    std::memcpy(e + 4, t.name.data(), t.name.size());
    e[15] = 0x10;
    e[17] = i + 1 < tags.size() ? static_cast<std::uint8_t>(i + 2) : 0;
    e[18] = static_cast<std::uint8_t>(i);
    e[20] = static_cast<std::uint8_t>(t.type);

    std::uint8_t* h = &m[header_page * 512];
    PutLe32(h, header_page + 2);  // root: the empty leaf after the header
    PutLe32(h + 4, 2);
    h[8] = static_cast<std::uint8_t>(0x10 | (t.descending ? 0x08 : 0) | (t.unique ? 0x40 : 0));
    h[9] = static_cast<std::uint8_t>(t.type);
    PutLe16(h + 12, static_cast<std::uint32_t>(t.key_length));
    const int item = (4 + t.key_length + 3) / 4 * 4;
    PutLe16(h + 14, (kBlockBytes - 12) / static_cast<std::uint32_t>(item));
    PutLe16(h + 18, static_cast<std::uint32_t>(item));
    h[23] = t.unique ? 1 : 0;
    std::memcpy(h + 24, t.expression.data(), t.expression.size());
    if (!t.filter.empty()) {
      h[245] = 1;
      std::memcpy(h + 762, t.filter.data(), t.filter.size());
    }
    PutLe32(h + 248, header_page + 2);
    PutLe32(h + 252, header_page + 2);
  }
  return m;
}

const char* const kAdjectives[] = {"blue", "heavy", "Large", "small", "Green", "bent",
                                   "spare", "Brass", "light", "long", "Old", "round"};
const char* const kNouns[] = {"spring", "nozzle", "valve", "gear", "washer", "bolt",
                              "hinge", "bracket", "pulley", "gasket", "lever", "cam"};
const char* const kCities[] = {"Aberdeen", "Bergen", "Cork", "Dundee", "Esbjerg", "Faro",
                               "Gdansk", "Hull", "Inverness", "Kiel", "Lisbon", "Malmo"};

std::string PartName(std::uint64_t i, std::size_t width) {
  std::string name = std::string(kAdjectives[Pick(i, 1, 12)]) + " " + kNouns[Pick(i, 2, 12)] +
                     " " + std::to_string(Pick(i, 3, 100000));
  return Pad(name, width);
}

// SCALE: fields ID N10, CODE C12, NAME C40, CITY C30, AMOUNT N12.2, DUE D,
// PAID L, NOTES M, DETAIL C127: 251 bytes a record.
int MakeDbase(const std::string& dir, std::uint64_t records, std::uint32_t memo_percent) {
  if (records > 0xFFFFFFFFull) {
    std::fprintf(stderr, "a .DBF counts at most 2^32 - 1 records\n");
    return 2;
  }
  const std::vector<DbfField> fields = {{"ID", 'N', 10, 0},     {"CODE", 'C', 12, 0},
                                        {"NAME", 'C', 40, 0},   {"CITY", 'C', 30, 0},
                                        {"AMOUNT", 'N', 12, 2}, {"DUE", 'D', 8, 0},
                                        {"PAID", 'L', 1, 0},    {"NOTES", 'M', 10, 0},
                                        {"DETAIL", 'C', 127, 0}};
  constexpr std::uint32_t kBlock = 512;
  std::uint64_t next_block = 1;
  std::uint64_t deleted = 0;
  std::uint64_t memos = 0;
  {
    Out dbf(dir + "/SCALE.DBF");
    Out dbt(dir + "/SCALE.DBT");
    dbf.Write(DbfHeader(fields, 0x8B, true, static_cast<std::uint32_t>(records)));
    Bytes header(kBlock, 0);
    std::memcpy(&header[8], "SCALE", 5);
    header[18] = 0x02;
    header[19] = 0x01;
    PutLe16(&header[20], kBlock);
    dbt.Write(header);

    std::string record;
    Bytes memo;
    for (std::uint64_t i = 0; i < records; ++i) {
      const bool is_deleted = Pick(i, 10, 10) == 0;
      deleted += is_deleted ? 1 : 0;
      std::string memo_field(10, ' ');
      if (Pick(i, 11, 100) < memo_percent) {
        // Most memos fit one block; one in ten runs over several.
        const std::uint32_t length =
            Pick(i, 12, 10) == 0 ? 500 + Pick(i, 13, 2500) : 20 + Pick(i, 13, 480);
        const std::uint64_t blocks = (8 + length + kBlock - 1) / kBlock;
        memo.assign(blocks * kBlock, 0);
        std::memcpy(memo.data(), "\xFF\xFF\x08\x00", 4);
        PutLe32(&memo[4], 8 + length);
        const std::string text = Text(i, 14, length);
        std::memcpy(&memo[8], text.data(), length);
        dbt.Write(memo);
        if (next_block > 9999999999ull) {
          std::fprintf(stderr, "memo block numbers pass 10 digits\n");
          return 2;
        }
        memo_field = Right(std::to_string(next_block), 10);
        next_block += blocks;
        ++memos;
      }
      char code[16];
      std::snprintf(code, sizeof code, "K%011llu",
                    static_cast<unsigned long long>((i * 7919u) % 100000000000ull));
      record.clear();
      record += is_deleted ? '*' : ' ';
      record += Right(std::to_string(i + 1), 10);
      record += Pad(code, 12);
      record += PartName(i, 40);
      record += Pad(kCities[Pick(i, 4, 12)], 30);
      record += Right(Decimal(Pick(i, 5, 10000000), Pick(i, 6, 100)), 12);
      record += Date(i, 7);
      record += Pick(i, 8, 2) ? 'T' : 'F';
      record += memo_field;
      record += Pad(Text(i, 15, 40 + Pick(i, 9, 80)), 127);
      dbf.Write(record);
    }
    dbf.Write("\x1A");
    if (next_block > 0xFFFFFFFFull) {
      std::fprintf(stderr, "the memo file needs more than 2^32 blocks\n");
      return 2;
    }
    std::uint8_t next[4];
    PutLe32(next, static_cast<std::uint32_t>(next_block));
    dbt.Patch(0, next, 4);
  }
  const std::vector<MdxTag> tags = {{"AMOUNT", "AMOUNT", 'N', 12, true},
                                    {"DUE", "DUE", 'D', 8},
                                    {"ID", "ID", 'N', 12},
                                    {"NAME", "UPPER(NAME)", 'C', 40}};
  Out(dir + "/SCALE.MDX").Write(MdxSkeleton("SCALE", tags));
  std::printf("SCALE.DBF: %llu records, %llu deleted, %llu memos in %llu blocks\n",
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(deleted),
              static_cast<unsigned long long>(memos),
              static_cast<unsigned long long>(next_block - 1));
  return 0;
}

// TAGS47: fields NAME C20, CITY C16, CODE C8, QTY N6, PRICE N9.2, DUE D,
// BORN D, PAID L, NOTE C30, REF N10, ZIP C5, RATE N5.3.
int MakeTags(const std::string& dir, std::uint64_t records) {
  const std::vector<DbfField> fields = {
      {"NAME", 'C', 20, 0}, {"CITY", 'C', 16, 0}, {"CODE", 'C', 8, 0},  {"QTY", 'N', 6, 0},
      {"PRICE", 'N', 9, 2}, {"DUE", 'D', 8, 0},   {"BORN", 'D', 8, 0},  {"PAID", 'L', 1, 0},
      {"NOTE", 'C', 30, 0}, {"REF", 'N', 10, 0},  {"ZIP", 'C', 5, 0},   {"RATE", 'N', 5, 3}};
  {
    Out dbf(dir + "/TAGS47.DBF");
    dbf.Write(DbfHeader(fields, 0x03, true, static_cast<std::uint32_t>(records)));
    std::string record;
    for (std::uint64_t i = 0; i < records; ++i) {
      char code[16], zip[8], rate[8];
      std::snprintf(code, sizeof code, "C%07u", Pick(i, 20, 5000000));
      std::snprintf(zip, sizeof zip, "%05u", Pick(i, 21, 100000));
      std::snprintf(rate, sizeof rate, "%u.%03u", Pick(i, 22, 10), Pick(i, 23, 1000));
      record.clear();
      record += Pick(i, 10, 10) == 0 ? '*' : ' ';
      record += PartName(i, 20);
      record += Pad(kCities[Pick(i, 4, 12)], 16);
      record += code;
      record += Right(std::to_string(static_cast<int>(Pick(i, 24, 20000)) - 10000), 6);
      record += Right(Decimal(Pick(i, 5, 1000000), Pick(i, 6, 100)), 9);
      record += Pick(i, 25, 20) == 0 ? std::string(8, ' ') : Date(i, 7);
      record += Date(i, 30);
      record += Pick(i, 8, 2) ? 'T' : 'F';
      record += Pad(Text(i, 15, Pick(i, 9, 30)), 30);
      record += Right(std::to_string(Mix(i, 26) % 10000000000ull), 10);
      record += zip;
      record += rate;
      dbf.Write(record);
    }
    dbf.Write("\x1A");
  }
  std::vector<MdxTag> tags = {
      {"NAME", "NAME", 'C', 20},
      {"UNAME", "UPPER(NAME)", 'C', 20},
      {"CITY", "CITY", 'C', 16},
      {"UCITY", "UPPER(CITY)", 'C', 16},
      {"CODE", "CODE", 'C', 8},
      {"QTY", "QTY", 'N', 12},
      {"PRICE", "PRICE", 'N', 12},
      {"DUE", "DUE", 'D', 8},
      {"BORN", "BORN", 'D', 8},
      {"NOTE", "NOTE", 'C', 30},
      {"REF", "REF", 'N', 12},
      {"ZIP", "ZIP", 'C', 5},
      {"RATE", "RATE", 'N', 12},
      {"NAMECITY", "NAME+CITY", 'C', 36},
      {"CITYNAME", "CITY+NAME", 'C', 36},
      {"CODENAME", "CODE+NAME", 'C', 28},
      {"ZIPCODE", "ZIP+CODE", 'C', 13},
      {"DUECODE", "DTOS(DUE)+CODE", 'C', 16},
      {"BORNNAME", "DTOS(BORN)+NAME", 'C', 28},
      {"QTYCODE", "STR(QTY,6)+CODE", 'C', 14},
      {"REFZIP", "STR(REF,10)+ZIP", 'C', 15},
      {"UCITYZIP", "UPPER(CITY)+ZIP", 'C', 21},
      {"UNOTE", "UPPER(NOTE)", 'C', 30},
      {"LEFTNAME", "LEFT(NAME,5)", 'C', 5},
      {"MIDCODE", "SUBSTR(CODE,3,4)", 'C', 4},
      {"RIGHTZIP", "RIGHT(ZIP,3)", 'C', 3},
      {"TRIMCITY", "TRIM(CITY)+NAME", 'C', 36},
      {"QTYD", "QTY", 'N', 12, true},
      {"PRICED", "PRICE", 'N', 12, true},
      {"DUED", "DUE", 'D', 8, true},
      {"NAMED", "NAME", 'C', 20, true},
      {"UCODE", "CODE", 'C', 8, false, true},
      {"UZIP", "ZIP", 'C', 5, false, true},
      {"UCITYONE", "CITY", 'C', 16, false, true},
      {"UQTY", "QTY", 'N', 12, false, true},
      {"LIVENAME", "NAME", 'C', 20, false, false, ".NOT. DELETED()"},
      {"POSQTY", "QTY", 'N', 12, false, false, "QTY > 0"},
      {"PAIDPRICE", "PRICE", 'N', 12, false, false, "PAID"},
      {"OPENDUE", "DUE", 'D', 8, false, false, ".NOT. PAID"},
      {"HIGHZIP", "CODE", 'C', 8, false, false, "ZIP > '5'"},
      {"QTYREF", "QTY+REF", 'N', 12},
      {"VALUE", "PRICE*QTY", 'N', 12},
      {"PAIDCODE", "IIF(PAID,'Y','N')+CODE", 'C', 9},
      {"LNAME", "LOWER(NAME)", 'C', 20},
      {"PRICECODE", "STR(PRICE,9,2)+CODE", 'C', 17},
      {"UREFD", "REF", 'N', 12, true, true},
      {"ZIPVAL", "VAL(ZIP)", 'N', 12},
  };
  if (tags.size() != 47) {
    std::fprintf(stderr, "%zu tags, 47 wanted\n", tags.size());
    return 2;
  }
  std::sort(tags.begin(), tags.end(),
            [](const MdxTag& a, const MdxTag& b) { return a.name < b.name; });
  Out(dir + "/TAGS47.MDX").Write(MdxSkeleton("TAGS47", tags));
  std::printf("TAGS47.DBF: %llu records, %zu tags\n", static_cast<unsigned long long>(records),
              tags.size());
  return 0;
}

// Paradox: a keyed 7.x table in 32 KB blocks and its empty .X02.

namespace px = engine::paradox;

// A header of the .DB layout (also the .Xnn's), of a 7.x file.
Bytes ParadoxHeader(px::DbHeaderSpec layout) {
  layout.level = 70;
  layout.update_time = 1767225600;  // 2026-01-01
  auto header = px::BuildDbHeader(layout);
  if (!header.IsOk()) {
    std::fprintf(stderr, "%s\n", header.status().Message().c_str());
    std::exit(1);
  }
  return std::move(header).Value();
}

void PutParadoxAlpha(std::uint8_t* p, const std::string& text, std::size_t size) {
  std::memset(p, 0, size);
  std::memcpy(p, text.data(), std::min(text.size(), size));
}

int MakeParadox(const std::string& dir, std::uint32_t file_blocks, std::uint32_t header_bytes) {
  constexpr std::uint32_t kBlockSize = 32768;
  if (file_blocks < 3 || file_blocks > 0xFFFF || header_bytes % px::kHeaderUnit != 0 ||
      header_bytes > 0xFFFF) {
    std::fprintf(stderr, "BLOCKS: 3 to 65535; HEADER_BYTES: a multiple of 2048 below 65536\n");
    return 2;
  }
  const std::vector<px::HeaderField> fields = {{px::kTypeLong, 4, "ID"},
                                                {px::kTypeAlpha, 20, "NAME"},
                                                {px::kTypeNumber, 8, "AMOUNT"},
                                                {px::kTypeShort, 2, "CODE"},
                                                {px::kTypeAlpha, 200, "TEXT"}};
  constexpr std::uint32_t kRecordSize = 4 + 20 + 8 + 2 + 200;
  constexpr std::uint32_t kCapacity = (kBlockSize - 6) / kRecordSize;
  // The chain's blocks hold full, full, half, full, full, half, ... records.
  const auto fill = [](std::uint64_t c) { return c % 3 == 2 ? kCapacity / 2 : kCapacity; };
  const auto records_before = [](std::uint64_t c) {
    return c / 3 * (2 * kCapacity + kCapacity / 2) + std::min<std::uint64_t>(c % 3, 2) * kCapacity;
  };
  const std::uint32_t free_blocks = file_blocks / 50;
  const std::uint32_t chain_blocks = file_blocks - free_blocks;
  const std::uint64_t records = records_before(chain_blocks);
  // Chain position c lies in file block place[c]; block 1 starts the chain,
  // the others are shuffled; the free list follows the chain's positions.
  std::vector<std::uint16_t> place(file_blocks);
  std::iota(place.begin(), place.end(), std::uint16_t{1});
  for (std::uint32_t i = file_blocks - 1; i > 1; --i) {
    std::swap(place[i], place[1 + Pick(i, 40, i)]);
  }
  std::vector<std::uint32_t> position(file_blocks + 1);
  for (std::uint32_t c = 0; c < file_blocks; ++c) position[place[c]] = c;

  px::DbHeaderSpec db_header;
  db_header.file_type = px::kFileTypeKeyed;
  db_header.block_size = kBlockSize;
  db_header.fields = fields;
  db_header.key_fields = 1;
  db_header.file_name = "SCALE.DB";
  db_header.record_count = static_cast<std::uint32_t>(records);
  db_header.used_blocks = static_cast<std::uint16_t>(chain_blocks);
  db_header.file_blocks = static_cast<std::uint16_t>(file_blocks);
  db_header.first_block = place[0];
  db_header.last_block = place[chain_blocks - 1];
  db_header.first_free_block = free_blocks > 0 ? place[chain_blocks] : 0;
  db_header.min_size = header_bytes;
  const Bytes header = ParadoxHeader(db_header);

  {
    Out db(dir + "/SCALE.DB");
    db.Write(header);
    Bytes block(kBlockSize);
    static const char* const kWords[] = {"Alder", "Birch", "Cedar", "Damson", "Elm", "Fir",
                                         "Gum", "Hazel", "Ilex", "Juniper", "Kauri", "Larch"};
    for (std::uint32_t b = 1; b <= file_blocks; ++b) {
      std::fill(block.begin(), block.end(), 0);
      const std::uint32_t c = position[b];
      if (c < chain_blocks) {
        const std::uint32_t count = fill(c);
        px::PutBlockHead(block.data(), c + 1 < chain_blocks ? place[c + 1] : 0,
                         c > 0 ? place[c - 1] : 0, count, kRecordSize);
        const std::uint64_t first = records_before(c);
        for (std::uint32_t r = 0; r < count; ++r) {
          const std::uint64_t k = first + r;
          std::uint8_t* record = &block[6 + r * kRecordSize];
          px::PutLongValue(record, static_cast<std::int32_t>(k + 1));
          PutParadoxAlpha(record + 4,
                          std::string(kWords[Pick(k, 1, 12)]) + " " +
                              std::to_string(Pick(k, 2, 1000000)),
                          20);
          px::PutNumberValue(record + 24, Pick(k, 3, 10000000) / 100.0 - 20000.0);
          px::PutShortValue(record + 32, static_cast<std::int16_t>(Pick(k, 4, 60000) - 30000));
          PutParadoxAlpha(record + 34, Text(k, 15, 20 + Pick(k, 5, 180)), 200);
        }
      } else {
        // A free block: on the free list, holding no records.
        px::PutBlockHead(block.data(), c + 1 < file_blocks ? place[c + 1] : 0, 0, 0, kRecordSize);
      }
      db.Write(block);
    }
    std::printf("SCALE.DB: %llu records in %u chain blocks, %u free blocks, %llu bytes\n",
                static_cast<unsigned long long>(records), chain_blocks, free_blocks,
                static_cast<unsigned long long>(db.Written()));
  }

  // The secondary index on NAME: NAME, the primary key, the hint.
  px::DbHeaderSpec x_header;
  x_header.file_type = px::kFileTypeSecondaryMaintained;
  x_header.block_size = kBlockSize;
  x_header.fields = {fields[1], fields[0], {px::kTypeShort, 2, "Blk Num"}};
  x_header.key_fields = 2;
  x_header.file_name = "SCALE.X02";
  x_header.field_numbers = {2, 2, 3};
  x_header.indexed_field = 2;
  Out(dir + "/SCALE.X02").Write(ParadoxHeader(x_header));
  return 0;
}

std::uint64_t Number(const char* text) { return std::strtoull(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc >= 3 ? argv[1] : "";
  if (kind == "dbase" && argc <= 5) {
    return MakeDbase(argv[2], argc > 3 ? Number(argv[3]) : 9600000,
                     argc > 4 ? static_cast<std::uint32_t>(Number(argv[4])) : 80);
  }
  if (kind == "paradox" && argc <= 5) {
    return MakeParadox(argv[2], argc > 3 ? static_cast<std::uint32_t>(Number(argv[3])) : 65535,
                       argc > 4 ? static_cast<std::uint32_t>(Number(argv[4])) : 63488);
  }
  if (kind == "tags" && argc <= 4) return MakeTags(argv[2], argc > 3 ? Number(argv[3]) : 100000);
  std::fprintf(stderr,
               "usage: make_scale_tables dbase DIR [RECORDS [MEMO_PERCENT]]\n"
               "       make_scale_tables paradox DIR [BLOCKS [HEADER_BYTES]]\n"
               "       make_scale_tables tags DIR [RECORDS]\n");
  return 2;
}
