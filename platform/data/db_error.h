// Errors of the data-access layer.
//
// EDatabaseError: a component was used the wrong way (a property changed
// while open, a login cancelled). EDBEngineError: an engine call failed; it
// carries the engine's result code and its text.
#pragma once

#include <string>

#include "engine/base/status.h"
#include "platform/exception.h"

namespace data {

class EDatabaseError : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

class EDBEngineError : public EDatabaseError {
 public:
  EDBEngineError(engine::ResultCode code, std::string text)
      : EDatabaseError(std::move(text)), error_code_(code) {}
  engine::ResultCode ErrorCode() const { return error_code_; }

 private:
  engine::ResultCode error_code_;
};

// Raises EDBEngineError for a failed status; returns for success.
void Check(const engine::Status& status);

// Returns the value, or raises EDBEngineError for a failed result.
template <typename T>
T CheckResult(engine::Result<T> result) {
  Check(result.status());
  return std::move(result).Value();
}

}  // namespace data
