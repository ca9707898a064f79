// The ordering oracle (tools/collation/oracle, Firebird embedded) as the
// tests call it: one call sorts every string given. Tests that include this
// define TABLESMITH_ORACLE as the script's path.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace engine::collation::testing {

// Bytes as hex, "-" for none (the oracle's empty string).
inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// The oracle's rank of each string (equal ranks tie); empty when the oracle
// could not run.
template <typename Strings>
std::map<std::string, int> OracleRanks(const std::string& collation, const std::string& charset,
                                       const Strings& strings) {
  std::map<std::string, int> ranks;
  char dir[] = "/tmp/tablesmith-oracle-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return ranks;
  const std::string in = std::string(dir) + "/in.txt";
  const std::string out = std::string(dir) + "/out.txt";
  std::map<std::string, std::string> by_hex;
  {
    std::ofstream file(in);
    for (const std::string& s : strings) {
      by_hex[Hex(s)] = s;
      file << Hex(s) << "\n";
    }
  }
  const std::string command = std::string(TABLESMITH_ORACLE) + " " + collation + " " + charset +
                              " " + in + " > " + out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream file(out);
    std::string line;
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      int rank = 0;
      std::string hex;
      fields >> rank >> hex;
      if (hex.empty()) hex = "-";
      if (const auto found = by_hex.find(hex); found != by_hex.end()) ranks[found->second] = rank;
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  return ranks;
}

}  // namespace engine::collation::testing
