// The records the hooks keep for other folders.
#include "runtime/hooks/hooks.h"

WorldAssetSummary hook_WorldAssetSummary{};
SurvivorSnapshot hook_SurvivorSnapshot{};
HqGuardState hook_HqGuardState{};

