// The records and flags the hooks keep for other folders and for the translated prologue.
#include "runtime/hooks/hooks.h"

// The prologue's watch flags (declared by the core, beside the prologue that tests them).
uint32_t hook_NotificationOwnerWatchArmed = 0;
uint32_t hook_CollisionPollWatchArmed = 0;
uint32_t hook_TargetListWatchArmed = 0;
uint32_t hook_ParticleListWatchArmed = 0;

WinchCameraSampler hook_WinchCameraSampler{};
TestRouteState hook_TestRouteState{};
PadDeadlineSlots hook_PadDeadlines{};
WorldAssetSummary hook_WorldAssetSummary{};
SurvivorSnapshot hook_SurvivorSnapshot{};
HqGuardState hook_HqGuardState{};

uint32_t GameplayCaptureGate = 0;
uint32_t GameplayReachedFlag = 0;
uint32_t StandUpFlag = 0;
uint32_t RoadblockModelFlag = 0;
uint32_t HqInteriorFlag = 0;
