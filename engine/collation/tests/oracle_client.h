// The ordering oracle (tools/collation/oracle, Firebird embedded) as the
// tests call it: one call sorts, or upper- and lower-cases, every string
// given. Tests that include this define TABLESMITH_ORACLE as the script's
// path.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

namespace internal {

// Runs the oracle with `arguments` over `strings`: the lines it printed,
// and each string by its hex. No lines when the oracle could not run.
template <typename Strings>
std::vector<std::string> RunOracle(const std::string& arguments, const Strings& strings,
                                   std::map<std::string, std::string>* by_hex) {
  std::vector<std::string> lines;
  char dir[] = "/tmp/tablesmith-oracle-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return lines;
  const std::string in = std::string(dir) + "/in.txt";
  const std::string out = std::string(dir) + "/out.txt";
  {
    std::ofstream file(in);
    for (const std::string& s : strings) {
      (*by_hex)[Hex(s)] = s;
      file << Hex(s) << "\n";
    }
  }
  const std::string command = std::string(TABLESMITH_ORACLE) + " " + arguments + " " + in +
                              " > " + out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream file(out);
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  return lines;
}

// The bytes of the oracle's hex ("-": none); nullopt for "?".
inline std::optional<std::string> FromHex(const std::string& hex) {
  if (hex == "?") return std::nullopt;
  std::string bytes;
  if (hex == "-") return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace internal

// The oracle's rank of each string (equal ranks tie); empty when the oracle
// could not run.
template <typename Strings>
std::map<std::string, int> OracleRanks(const std::string& collation, const std::string& charset,
                                       const Strings& strings) {
  std::map<std::string, std::string> by_hex;
  std::map<std::string, int> ranks;
  for (const std::string& line : internal::RunOracle(collation + " " + charset, strings, &by_hex)) {
    std::istringstream fields(line);
    int rank = 0;
    std::string hex;
    fields >> rank >> hex;
    if (hex.empty()) hex = "-";
    if (const auto found = by_hex.find(hex); found != by_hex.end()) ranks[found->second] = rank;
  }
  return ranks;
}

// A string upper- and lower-cased by a collation's own case tables; nullopt
// where the collation cannot convert it (its case partner is not in the
// character set).
struct OracleCase {
  std::optional<std::string> upper;
  std::optional<std::string> lower;
};

// The oracle's UPPER() and LOWER() of each string under `collation`; empty
// when the oracle could not run.
template <typename Strings>
std::map<std::string, OracleCase> OracleCases(const std::string& collation,
                                              const std::string& charset, const Strings& strings) {
  std::map<std::string, std::string> by_hex;
  std::map<std::string, OracleCase> cases;
  for (const std::string& line :
       internal::RunOracle("--case " + collation + " " + charset, strings, &by_hex)) {
    std::istringstream fields(line);
    std::string hex, upper, lower;
    fields >> hex >> upper >> lower;
    const auto found = by_hex.find(hex);
    if (found != by_hex.end() && !lower.empty()) {
      cases[found->second] = {internal::FromHex(upper), internal::FromHex(lower)};
    }
  }
  return cases;
}

}  // namespace engine::collation::testing
