#!/usr/bin/env bash
# The shipped engine library exports its API, and nothing of the drivers,
# the storage layer or the driver interface.
set -euo pipefail
library=$1
exported=$(nm -DC --defined-only "$library" | cut -d' ' -f3-)
status=0
for wanted in 'TablesmithEngineEntry' 'engine::Engine::Default()' 'engine::Env::Default()' \
              'engine::LockTableExclusive(' 'engine::PackTable(' 'engine::ErrorText['; do
  if ! grep -qF -- "$wanted" <<<"$exported"; then
    echo "not exported: $wanted"
    status=1
  fi
done
inside=$(grep -E '^(engine::(dbase|paradox)::|engine::(FamilyCommit|SortRuns|RecordSorter)|engine::(RecoverFamily|OpenSettled|LockTable|Drivers|DriverFor|DriverNamed)\(|typeinfo for engine::Driver)' \
         <<<"$exported" || true)
if [ -n "$inside" ]; then
  echo "exported, though the engine's own:"
  echo "$inside"
  status=1
fi
exit $status
