// Hands a table file to the driver that claims it, which reads the header.
#include "engine/table_probe.h"

namespace engine {

Result<TableDescription> ProbeTable(Env& env, File& file) {
  TS_ASSIGN_OR_RETURN(ProbedTable probed, ProbeTableFile(env, file.Path(), file));
  return std::move(probed.description);
}

}  // namespace engine
