// make_bench_table DIR RECORDS
//
// Writes the benchmark tables into DIR, streaming, with the same records:
//   BENCH.DBF .DBT .MDX   level 4 (0x8B), memos in 512-byte blocks, and a
//                         production .MDX of 4 tags whose trees are empty
//                         (`tablesmith-engine reindex` fills them);
//   BENCH3.DBF .DBT       level 3 (0x83), no index: the layout the peer
//                         tools can pack;
//   keys-1.txt .. keys-4.txt  the keys of the four tags, one per line, for
//                         the sort that reindex is measured against.
// Fields: PARTNO C8, DESCR C24, QTY N6, PRICE N9.2, DUE D, NOTES M. About one
// record in ten is deleted, one in six has a memo of 20 to 900 bytes. The
// data is the same on every run. Layouts: docs/formats/dbf.md and
// engine/dbase/mdx_format.h.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed) {}
  std::uint32_t Next(std::uint32_t below) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state_ >> 33) % below);
  }

 private:
  std::uint64_t state_;
};

void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Field {
  const char* name;
  char type;
  int length;
  int decimals;
};

const Field kFields[] = {{"PARTNO", 'C', 8, 0}, {"DESCR", 'C', 24, 0}, {"QTY", 'N', 6, 0},
                         {"PRICE", 'N', 9, 2},  {"DUE", 'D', 8, 0},    {"NOTES", 'M', 10, 0}};
constexpr int kFieldCount = 6;
constexpr int kRecordLength = 1 + 8 + 24 + 6 + 9 + 8 + 10;
constexpr int kHeaderLength = 32 + 32 * kFieldCount + 1;
constexpr std::uint32_t kBlock = 512;

std::vector<std::uint8_t> DbfHeader(std::uint8_t version, bool production, std::uint32_t count) {
  std::vector<std::uint8_t> h(kHeaderLength, 0);
  h[0] = version;
  h[1] = 126;
  h[2] = 1;
  h[3] = 15;
  PutLe32(&h[4], count);
  PutLe16(&h[8], kHeaderLength);
  PutLe16(&h[10], kRecordLength);
  h[28] = production ? 1 : 0;
  h[29] = 0x57;  // ANSI
  for (int i = 0; i < kFieldCount; ++i) {
    std::uint8_t* d = &h[32 + 32 * i];
    std::memcpy(d, kFields[i].name, std::strlen(kFields[i].name));
    d[11] = static_cast<std::uint8_t>(kFields[i].type);
    d[16] = static_cast<std::uint8_t>(kFields[i].length);
    d[17] = static_cast<std::uint8_t>(kFields[i].decimals);
    d[31] = production && i != 5 ? 1 : 0;
  }
  h[kHeaderLength - 1] = 0x0D;
  return h;
}

std::vector<std::uint8_t> DbtHeader(bool level4) {
  std::vector<std::uint8_t> h(kBlock, 0);
  if (level4) {
    std::memcpy(&h[8], "BENCH", 5);
    h[18] = 0x02;
    h[19] = 0x01;
    PutLe16(&h[20], kBlock);
  } else {
    h[16] = 0x03;
  }
  return h;
}

// The .MDX: file header and tag table, then for each tag its header block
// and an empty root leaf. Block size 1024 bytes (two 512-byte pages).
struct Tag {
  const char* name;
  const char* expression;
  char type;
  int key_length;
  bool descending;
};

const Tag kTags[] = {{"PARTNO", "PARTNO", 'C', 8, false},
                     {"DESCR", "UPPER(DESCR)", 'C', 24, false},
                     {"DUEQTY", "DTOS(DUE)+STR(QTY,6)", 'C', 14, false},
                     {"PRICEDESC", "PRICE", 'N', 12, true}};
constexpr int kTagCount = 4;

std::vector<std::uint8_t> Mdx() {
  constexpr std::uint32_t kBlockBytes = 1024;
  constexpr std::uint32_t kHeaderPages = 4;
  const std::uint32_t pages = kHeaderPages + kTagCount * 4;
  std::vector<std::uint8_t> m(pages * 512, 0);
  m[0] = 2;
  m[1] = 126;
  m[2] = 1;
  m[3] = 15;
  std::memcpy(&m[4], "BENCH", 5);
  PutLe16(&m[20], kBlockBytes / 512);
  PutLe16(&m[22], kBlockBytes);
  m[24] = 1;
  m[25] = 48;
  m[26] = 32;
  PutLe16(&m[28], kTagCount);
  PutLe32(&m[32], pages);
  m[44] = 126;
  m[45] = 1;
  m[46] = 15;
  // The name tree of the tag table: entries sorted DESCR, DUEQTY, PARTNO,
  // PRICEDESC; PARTNO (1) is the root.
  const std::uint8_t threads[kTagCount][3] = {{2, 4, 0}, {0, 3, 1}, {0, 0, 2}, {0, 0, 1}};
  for (int i = 0; i < kTagCount; ++i) {
    const Tag& t = kTags[i];
    const std::uint32_t header_page = kHeaderPages + i * 4;
    std::uint8_t* e = &m[544 + 32 * i];
    PutLe32(e, header_page);
    std::memcpy(e + 4, t.name, std::strlen(t.name));
    e[15] = 0x10;
    e[16] = threads[i][0];
    e[17] = threads[i][1];
    e[18] = threads[i][2];
    e[20] = static_cast<std::uint8_t>(t.type);

    std::uint8_t* h = &m[header_page * 512];
    PutLe32(h, header_page + 2);  // root: the empty leaf after the header
    PutLe32(h + 4, 4);
    h[8] = static_cast<std::uint8_t>(0x10 | (t.descending ? 0x08 : 0));
    h[9] = static_cast<std::uint8_t>(t.type);
    PutLe16(h + 12, t.key_length);
    const int item = (4 + t.key_length + 3) / 4 * 4;
    PutLe16(h + 14, (kBlockBytes - 12) / item);
    PutLe16(h + 18, item);
    std::memcpy(h + 24, t.expression, std::strlen(t.expression));
    PutLe32(h + 248, header_page + 2);
    PutLe32(h + 252, header_page + 2);
  }
  return m;
}

class Out {
 public:
  explicit Out(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (std::fclose(file_) != 0) {
      std::perror(path_.c_str());
      std::exit(1);
    }
  }
  void Write(const void* p, std::size_t n) {
    if (std::fwrite(p, 1, n, file_) != n) {
      std::perror(path_.c_str());
      std::exit(1);
    }
  }
  void Write(const std::vector<std::uint8_t>& v) { Write(v.data(), v.size()); }
  void Write(const std::string& s) { Write(s.data(), s.size()); }

 private:
  std::string path_;
  std::FILE* file_;
};

const char* const kAdjectives[] = {"blue", "heavy", "Large", "small", "Green", "bent",
                                   "spare", "Brass", "light", "long"};
const char* const kNouns[] = {"spring", "nozzle", "valve", "gear", "washer", "bolt",
                              "hinge", "bracket", "pulley", "gasket"};

std::string Pad(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

std::string Right(const std::string& s, std::size_t width) {
  return std::string(width - s.size(), ' ') + s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR RECORDS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint32_t count = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  Numbers numbers(20260115);

  std::uint32_t next_block = 1;
  {
  Out dbf4(dir + "/BENCH.DBF"), dbt4(dir + "/BENCH.DBT");
  Out dbf3(dir + "/BENCH3.DBF"), dbt3(dir + "/BENCH3.DBT");
  std::vector<std::unique_ptr<Out>> keys;
  for (int k = 1; k <= kTagCount; ++k) {
    keys.push_back(std::make_unique<Out>(dir + "/keys-" + std::to_string(k) + ".txt"));
  }
  dbf4.Write(DbfHeader(0x8B, true, count));
  dbf3.Write(DbfHeader(0x83, false, count));
  dbt4.Write(DbtHeader(true));
  dbt3.Write(DbtHeader(false));
  std::vector<std::uint8_t> memo4, memo3;

  std::string record4, record3;
  for (std::uint32_t i = 0; i < count; ++i) {
    char partno[16], qty[16], price[16], due[16];
    std::snprintf(partno, sizeof partno, "W%06u", (i * 7919u) % 1000000u);
    std::snprintf(qty, sizeof qty, "%u", numbers.Next(100000));
    std::snprintf(price, sizeof price, "%u.%02u", numbers.Next(100000), numbers.Next(100));
    std::snprintf(due, sizeof due, "%04u%02u%02u", 2000 + numbers.Next(30), 1 + numbers.Next(12),
                  1 + numbers.Next(28));
    std::string descr = std::string(kAdjectives[numbers.Next(10)]) + " " + kNouns[numbers.Next(10)] +
                        " " + std::to_string(numbers.Next(1000));
    const bool deleted = numbers.Next(10) == 0;
    std::string memo_field(10, ' ');
    if (numbers.Next(6) == 0) {
      const std::uint32_t length = 20 + numbers.Next(880);
      std::string text;
      for (std::uint32_t k = 0; k < length; ++k) text += static_cast<char>('a' + numbers.Next(26));
      const std::uint32_t blocks4 = (8 + length + kBlock - 1) / kBlock;
      // Both files give the memo the same first block: level 3 memos need
      // no more blocks than level 4 ones, and the rest is padding.
      memo4.assign(blocks4 * kBlock, 0);
      std::memcpy(memo4.data(), "\xFF\xFF\x08\x00", 4);
      PutLe32(&memo4[4], 8 + length);
      std::memcpy(&memo4[8], text.data(), length);
      memo3.assign(blocks4 * kBlock, 0);
      std::memcpy(memo3.data(), text.data(), length);
      memo3[length] = 0x1A;
      memo3[length + 1] = 0x1A;
      dbt4.Write(memo4);
      dbt3.Write(memo3);
      memo_field = Right(std::to_string(next_block), 10);
      next_block += blocks4;
    }
    const std::string body = Pad(partno, 8) + Pad(descr, 24) + Right(qty, 6) + Right(price, 9) + due +
                             memo_field;
    record4 = (deleted ? "*" : " ") + body;
    dbf4.Write(record4);
    dbf3.Write(record4);

    std::string upper = Pad(descr, 24);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    keys[0]->Write(Pad(partno, 8) + "\n");
    keys[1]->Write(upper + "\n");
    keys[2]->Write(std::string(due) + Right(qty, 6) + "\n");
    keys[3]->Write(std::string(price) + "\n");
  }
  const std::uint8_t end = 0x1A;
  dbf4.Write(&end, 1);
  dbf3.Write(&end, 1);
  Out(dir + "/BENCH.MDX").Write(Mdx());
  }

  // The next free block, in both memo headers.
  for (const char* name : {"/BENCH.DBT", "/BENCH3.DBT"}) {
    std::FILE* f = std::fopen((dir + name).c_str(), "r+b");
    std::uint8_t next[4];
    PutLe32(next, next_block);
    if (f == nullptr || std::fwrite(next, 1, 4, f) != 4 || std::fclose(f) != 0) {
      std::perror(name);
      return 1;
    }
  }
  return 0;
}
