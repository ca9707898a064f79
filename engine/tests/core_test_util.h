// Small helpers for the engine's core tests: files written from bytes, and
// minimal tables of both kinds as byte strings. Brings in the scratch
// directory and the folder snapshot.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tests/scratch_dir.h"
#include "engine/tests/test_drivers.h"

namespace engine::testing {

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A dBASE III table (version 0x03) with one character field NAME of
// `width` bytes and the given records.
inline std::string DbaseTableBytes(const std::vector<std::string>& names, std::uint8_t width = 10) {
  auto put16 = [](std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  const std::uint16_t header_length = 32 + 32 + 1;
  const std::uint16_t record_length = 1 + width;
  std::string bytes(header_length, '\0');
  bytes[0] = 0x03;
  bytes[1] = 124;  // 2024-06-15
  bytes[2] = 6;
  bytes[3] = 15;
  std::uint32_t count = static_cast<std::uint32_t>(names.size());
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  put16(bytes, 8, header_length);
  put16(bytes, 10, record_length);
  // Field descriptor at 32: name (11, zero-padded), type, 4 reserved, length, decimals.
  bytes.replace(32, 4, "NAME");
  bytes[32 + 11] = 'C';
  bytes[32 + 16] = static_cast<char>(width);
  bytes[header_length - 1] = 0x0D;
  for (const std::string& name : names) {
    std::string value = name.substr(0, width);
    value.resize(width, ' ');
    bytes += ' ' + value;
  }
  bytes += '\x1A';
  return bytes;
}

// An empty Paradox 4 table without key: one alpha field of 20 bytes. The
// header is that of a real file written by another program.
inline std::string ParadoxTableBytes() {
  static const char* const kHexPrefix =
      "14000008020200000000000000000000000004000000000000003c87de6b0000"
      "000100000000ff00ff00000000121100d440de6bd240de6b0009000000001f0f"
      "0000000000000000000000000000000000db0000000020000901090100000000"
      "319d356602007b000000520301017d0001000000000000000114dc40de6b2b41"
      "de6b70617261646f782d61736369692e64620000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000410001006173636969000000000000";
  std::string bytes(2048, '\0');
  std::string hex = kHexPrefix;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes[i / 2] = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace engine::testing
