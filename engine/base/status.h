// Result codes and the Status / Result<T> types that carry them.
//
// Every engine operation answers with a 16-bit result code, 0 for success.
// Each code has a message text (ErrorText). Inside the engine a Status also
// carries the detail of where the failure arose: a file, an offset, a line.
// The table of codes and texts lives in status.cpp; later drivers add rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine {

using ResultCode = std::uint16_t;

// Success.
inline constexpr ResultCode kOk = 0x0000;

// File system (0x21xx).
inline constexpr ResultCode kIoError = 0x2101;
inline constexpr ResultCode kFileNotFound = 0x2102;
inline constexpr ResultCode kDirectoryNotFound = 0x2103;
inline constexpr ResultCode kAccessDenied = 0x2104;
inline constexpr ResultCode kDiskFull = 0x2105;

// True for the file system's codes (0x21xx): the read or write failed, not the file.
constexpr bool IsFileSystemError(ResultCode code) { return (code & 0xFF00) == 0x2100; }

// File formats (0x22xx).
inline constexpr ResultCode kCorruptHeader = 0x2201;
inline constexpr ResultCode kCorruptFile = 0x2202;
inline constexpr ResultCode kUnknownTableType = 0x2203;
inline constexpr ResultCode kUnsupportedVersion = 0x2204;
inline constexpr ResultCode kCorruptIndex = 0x2205;
inline constexpr ResultCode kCorruptMemo = 0x2206;

// Sharing (0x23xx).
inline constexpr ResultCode kTableBusy = 0x2301;

// Configuration and aliases (0x24xx).
inline constexpr ResultCode kConfigMalformed = 0x2401;
inline constexpr ResultCode kUnknownAlias = 0x2402;

// Calls (0x25xx).
inline constexpr ResultCode kInvalidHandle = 0x2501;
inline constexpr ResultCode kInvalidParameter = 0x2502;
inline constexpr ResultCode kNotSupported = 0x2503;
inline constexpr ResultCode kTableNotFound = 0x2504;
inline constexpr ResultCode kUnsupportedExpression = 0x2505;

// Existing objects (0x33xx). A copy without overwrite onto an existing
// table answers kTableExists and changes nothing.
inline constexpr ResultCode kTableExists = 0x3301;  // 13057

// Paradox maintenance (0x26xx). Each refusal leaves every file as it was.
inline constexpr ResultCode kEncryptedTable = 0x2601;
inline constexpr ResultCode kUnsupportedSortOrder = 0x2602;
inline constexpr ResultCode kKeyOrderViolated = 0x2603;

// The message text of a code. An unknown code gets a text that names it.
std::string ErrorText(ResultCode code);

// True when the code has a row in the table of codes.
bool IsKnownCode(ResultCode code);

// Every code of the table, success first.
std::vector<ResultCode> KnownCodes();

// A result code with the detail of where it arose. Default-constructed: success.
class Status {
 public:
  Status() = default;
  Status(ResultCode code, std::string detail) : code_(code), detail_(std::move(detail)) {}

  static Status Ok() { return Status(); }
  static Status Error(ResultCode code, std::string detail = {}) {
    return Status(code, std::move(detail));
  }
  // A format check that failed: names the file, the byte offset and what was wrong.
  static Status Corrupt(ResultCode code, const std::string& file, std::uint64_t offset,
                        const std::string& what);

  bool IsOk() const { return code_ == kOk; }
  ResultCode Code() const { return code_; }
  const std::string& Detail() const { return detail_; }

  // ErrorText(Code()), followed by ": " and the detail when there is one.
  std::string Message() const;

 private:
  ResultCode code_ = kOk;
  std::string detail_;
};

// A value or the Status that explains why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : status_(std::move(status)) {}  // NOLINT
  Result(ResultCode code, std::string detail) : status_(code, std::move(detail)) {}

  bool IsOk() const { return status_.IsOk(); }
  const Status& status() const { return status_; }
  ResultCode Code() const { return status_.Code(); }

  // REQUIRES: IsOk().
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace engine

#define TS_RETURN_IF_ERROR(expr)                         \
  do {                                                   \
    ::engine::Status ts_status_ = (expr);                \
    if (!ts_status_.IsOk()) return ts_status_;           \
  } while (0)

#define TS_CONCAT_INNER_(a, b) a##b
#define TS_CONCAT_(a, b) TS_CONCAT_INNER_(a, b)
#define TS_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.IsOk()) return tmp.status();           \
  lhs = std::move(tmp).Value()

// TS_ASSIGN_OR_RETURN(auto x, SomethingReturningResult());
#define TS_ASSIGN_OR_RETURN(lhs, expr) \
  TS_ASSIGN_OR_RETURN_IMPL_(TS_CONCAT_(ts_result_, __LINE__), lhs, expr)
