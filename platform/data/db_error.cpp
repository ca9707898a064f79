#include "platform/data/db_error.h"

namespace data {

void Check(const engine::Status& status) {
  if (!status.IsOk()) throw EDBEngineError(status.Code(), status.Message());
}

}  // namespace data
