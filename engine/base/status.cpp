#include "engine/base/status.h"

#include <cstdio>

namespace engine {
namespace {

struct CodeText {
  ResultCode code;
  const char* text;
};

// The one table of codes and texts. Drivers add their rows here.
constexpr CodeText kCodeTexts[] = {
    {kOk, "Operation succeeded"},
    {kIoError, "Input/output error"},
    {kFileNotFound, "File not found"},
    {kDirectoryNotFound, "Directory not found"},
    {kAccessDenied, "Access denied"},
    {kDiskFull, "Disk is full"},
    {kCorruptHeader, "Table header is corrupt"},
    {kCorruptFile, "File is corrupt"},
    {kUnknownTableType, "Unknown table type"},
    {kUnsupportedVersion, "Table version not supported"},
    {kCorruptIndex, "Index is corrupt"},
    {kCorruptMemo, "Memo file is corrupt"},
    {kTableBusy, "Table is busy: another program has it open"},
    {kConfigMalformed, "Engine configuration file is malformed"},
    {kUnknownAlias, "Unknown database alias"},
    {kInvalidHandle, "Invalid handle"},
    {kInvalidParameter, "Invalid parameter"},
    {kNotSupported, "Operation not supported for this table"},
    {kTableNotFound, "Table not found"},
    {kUnsupportedExpression, "Index key expression not supported"},
    {kTableExists, "Table already exists"},
    {kEncryptedTable, "Table is encrypted: it cannot be packed or re-indexed without its password"},
    {kUnsupportedSortOrder, "Index sort order not supported: its collation cannot be reproduced"},
    {kKeyOrderViolated, "Records are not in primary key order"},
};

const char* FindText(ResultCode code) {
  for (const CodeText& row : kCodeTexts) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

}  // namespace

std::string ErrorText(ResultCode code) {
  if (const char* text = FindText(code)) return text;
  char buf[64];
  std::snprintf(buf, sizeof buf, "Unknown engine error 0x%04X (%u)", static_cast<unsigned>(code),
                static_cast<unsigned>(code));
  return buf;
}

bool IsKnownCode(ResultCode code) { return FindText(code) != nullptr; }

std::vector<ResultCode> KnownCodes() {
  std::vector<ResultCode> codes;
  for (const CodeText& row : kCodeTexts) codes.push_back(row.code);
  return codes;
}

Status Status::Corrupt(ResultCode code, const std::string& file, std::uint64_t offset,
                       const std::string& what) {
  return Status(code, file + ", offset " + std::to_string(offset) + ": " + what);
}

std::string Status::Message() const {
  std::string message = ErrorText(code_);
  if (!detail_.empty()) {
    message += ": ";
    message += detail_;
  }
  return message;
}

}  // namespace engine
