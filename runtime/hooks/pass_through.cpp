// The hooks whose own behaviour is not built yet. Each keeps the retail behaviour: a value
// replacement gives the value back, a branch decision lets the retail path run, an observer does
// nothing. The frame-callback install still starts input once, as the pad routines rely on it.
#include "runtime/hooks/hooks.h"
#include "runtime/input/input.h"
#include "runtime/plugins/plugins.h"

// ---- Display, HUD and camera-option hooks ----

void hook_HudAspectPush(uint32_t) {}
void hook_HudAspectPop() {}
float hook_HudLineScale(float, float, float, float, float) {
  return 1.0f;
}
float hook_HudAspectRatio() {
  return 1.0f;
}
void hook_HudAnchorRecord(uint32_t, float, uint32_t) {}
float hook_CameraDrawDistanceScale(uint32_t, float distance) {
  return distance;
}
float hook_CameraFovApply(uint32_t, float fov) {
  return fov;
}
void hook_CameraProjectionRefresh() {}
float hook_FrameStep60Gate(uint32_t, uint32_t, float, float step, uint32_t*) {
  return step;
}
void hook_MotionStepCorrection(uint32_t, float, uint32_t, uint32_t) {}
double hook_FrameFractionCarry(double value) {
  return value;
}
float hook_TurbulenceDampingFix(float timeStep) {
  return timeStep;
}
float hook_TurretRollStability(uint32_t, float target, float, float) {
  return target;
}
uint32_t hook_RendererRecoveryTest(uint32_t) {
  return 0;
}
void hook_RendererRecovery(uint32_t, uint32_t) {}
void hook_TraceFrameCallbacksInstall() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  input_Init();
}
void hook_CameraTraceFrameTick() {}
void hook_VehicleFramesRecord(uint64_t, uint64_t, uint64_t) {}
uint32_t hook_GuestIdTableLookup(uint32_t, uint32_t* object) {
  if (object != nullptr) *object = 0;
  return 0;
}
void hook_CameraStateTrace(uint64_t) {}
void hook_AircraftTargetsTrace(uint64_t) {}
void hook_CaptureScheduledShots(uint64_t) {}

// ---- Menu, front-end and input hooks ----

void hook_MenuPaint(uint32_t, uint32_t, uint32_t, uint32_t, float, uint32_t) {}
float hook_ControlsMenuColumnWidth(uint32_t) {
  return 245.0f;
}
void hook_ControlsMenuPromptDraw(uint32_t, float, float) {}
void hook_MenuSliderPaint(uint32_t, float, float) {}
void hook_FrontendMenuUpdate(uint32_t, uint32_t) {}
void hook_FrontendAcceptTrace(uint32_t, uint32_t, uint32_t) {}
void hook_FrontendShellTrace(uint32_t, uint32_t, uint32_t) {}
// The per-frame input hook runs the plugins' frame callbacks (a failure shows the plugin error);
// the rest of its per-frame work comes with the input hooks.
void hook_InputUpdateFrame(uint32_t) {
  if (!plugin_HostFrame()) plugin_ShowError();
}
uint32_t hook_LoadsaveCallbackGuard(uint32_t, uint32_t callback) {
  return callback;
}
void hook_InputStackTrace(uint32_t, uint32_t, uint32_t) {}
void hook_AutoAStop() {}
void hook_MainStateCapture(uint32_t, uint32_t) {}
void hook_PermadeathResetToShell() {}
void hook_DevMissionCommandRun() {}

// ---- Camera traces and repairs ----

uint32_t hook_CameraRayGuard(uint32_t, uint32_t, uint32_t, uint32_t hitCount, uint32_t) {
  return hitCount;
}
uint32_t hook_CameraRayCallsiteGuard(uint32_t, uint32_t, uint32_t hitCount, uint32_t) {
  return hitCount;
}
void hook_CameraRayCandidateTrace(uint32_t) {}
void hook_CameraRayShapeTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_CameraDirectionRepair(uint32_t, uint32_t) {}
void hook_CameraCollisionTrace(uint32_t, uint32_t, uint32_t) {}
void hook_CameraCollisionPreTrace(uint32_t, uint32_t, uint32_t) {}
void hook_CameraCollisionPostTrace(uint32_t, uint32_t, uint32_t, uint32_t, float) {}
void hook_CameraCollisionQueryTrace(uint32_t, uint32_t, uint32_t) {}
void hook_CameraModeTrace(uint32_t) {}
void hook_CameraYawRestore(uint32_t) {}
void hook_CameraTiltLoopAbiTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_VehicleRecenterStepTrace(uint32_t, float, float, float) {}

// ---- Render traces and render repairs ----

uint32_t hook_StaticLightRefresh(uint32_t) {
  return 0;
}
void hook_HairOrder() {}
uint32_t hook_TextureBindInvalid(uint32_t, uint32_t, uint32_t texture) {
  return texture;
}
void hook_RenderQueueAbiTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_RoadblockModelTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_RoadblockPrimitiveTrace(uint32_t, uint32_t) {}
void hook_BrushTextureTrace(uint32_t, uint32_t) {}
void hook_D3dConstantSourceTrace(uint32_t, uint32_t, uint32_t) {}
void hook_D3dVertexShaderDirectTrace(uint32_t, uint32_t) {}
void hook_D3dStreamSourceTrace(uint32_t, uint32_t, uint32_t) {}
void hook_D3dVertexShaderRecordTrace(uint32_t) {}
void hook_D3dSyncTrace(uint32_t) {}
void hook_HumveeRenderItemTrace(uint32_t) {}
void hook_SatelliteColorTrace(uint32_t, uint32_t) {}
void hook_ScreenDimmerTrace(uint32_t) {}
void hook_ScreenFlashSetTrace(uint32_t, uint32_t, float, uint32_t) {}
void hook_WorldComposedTrace(uint32_t, uint32_t, uint32_t) {}
void hook_WorldXfrmTrace(uint32_t, uint32_t) {}
uint32_t hook_RoadblockModelFilter() {
  return 0;
}
void hook_RoadblockActorCensus() {}

// ---- Test automation drivers ----

int32_t hook_TestGamepadFilePlay(PadState*, uint64_t) {
  return 0;
}
void hook_PdaRouteTestDrive(PadState*, uint64_t) {}
void hook_AircraftRouteTestDrive(PadState*, uint64_t) {}
int32_t hook_GateRouteTestDrive(PadState*, uint64_t) {
  return 0;
}
int32_t hook_RoadblockOnFootTestDrive(PadState*, uint64_t, uint32_t) {
  return 0;
}
int32_t hook_AlliedHqTestDrive(PadState*, uint64_t) {
  return 0;
}
void hook_AircraftRouteCapture(uint64_t, uint32_t) {}
void hook_HqWaypointOverride() {}
void hook_HumanInteractionCapture(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_BriefingActCapture(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_VehicleWheelActorTrace(uint32_t, uint32_t) {}
void hook_PlayerVehicleExitTrace(uint32_t, uint32_t) {}

// ---- Captures and scripted tests ----

void hook_ScriptUseTest(uint32_t) {}
void hook_AircraftTargetPrint(uint32_t, uint32_t, uint32_t) {}
void hook_HumanPhysicsTrace(uint64_t) {}

// ---- Actor and AI hooks ----

void hook_ActorDispatchTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_ActorInitTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t hook_ActorQueryCountClamp(uint32_t, uint32_t count) {
  return count;
}
uint32_t hook_ActorQueryFilter(uint32_t, uint32_t, uint32_t actor) {
  return actor;
}
void hook_AiBaseInitTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_AiCallAbiTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t hook_AiRangeGate(uint32_t, uint32_t, uint32_t) {
  return 0;
}
void hook_AiInitStackTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_AiRayCountWatch(uint32_t, uint32_t, uint32_t) {}
uint32_t hook_AiCalleeSavedEspRestore(uint32_t expected, uint32_t) {
  return expected;
}
uint32_t hook_AiCalleeSavedEsiRestore(uint32_t expected, uint32_t) {
  return expected;
}
uint32_t hook_AiProcessStackRestore(uint32_t, uint32_t expectedEsp) {
  return expectedEsp;
}
uint32_t hook_AiStimulusSnapshot(uint32_t, uint32_t, uint32_t, uint32_t) {
  return 1;
}
uint32_t hook_AiVtableRepair(uint32_t, uint32_t, uint32_t entry) {
  return entry;
}
void hook_ActorQueryStallProbe(uint32_t) {}

// ---- Cargo-seat boarding hooks ----

uint32_t hook_CargoSeatAnimSelect(uint32_t, uint32_t animation) {
  return animation;
}
void hook_CargoSeatEnter(uint32_t) {}
uint32_t hook_CargoBoardingType(uint32_t, uint32_t, uint32_t type) {
  return type;
}
uint32_t hook_CargoSeatStateSet(uint32_t, uint32_t) {
  return 0;
}
void hook_CargoSeatPoseCheck(uint32_t, uint32_t) {}
void hook_CargoSeatExitRun(uint32_t, uint32_t) {}
uint32_t hook_CargoSeatQuery(uint32_t, uint32_t) {
  return 0;
}
uint32_t hook_CargoRiderAttach(uint32_t, uint32_t) {
  return 0;
}
uint32_t hook_CargoSeatAnimHash(uint32_t) {
  return 0;
}
uint32_t hook_CargoSeatEntryAnimHash(uint32_t) {
  return 0;
}
uint32_t hook_CargoSeatIsSeated(uint32_t) {
  return 0;
}
uint32_t hook_CargoSeatOccupantCheck(uint32_t, uint32_t) {
  return 0;
}

// ---- Human, player, weapon, gate and extraction traces ----

void hook_HumanAnimPointerTrace(uint32_t, uint32_t) {}
void hook_PlayerFireAnimTrace(uint32_t, uint32_t, float, uint32_t, uint32_t) {}
void hook_PlayerFirePlayTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) {}
void hook_PlayerWeaponUpdateTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_HumanHeadTrace(uint32_t, uint32_t, uint32_t) {}
void hook_HumanJumpTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_HumanMoveStateTrace(uint32_t, float) {}
void hook_WeaponItemTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_WeaponRenderTrace(uint32_t, uint32_t, uint32_t) {}
void hook_PlayerLoadoutTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_PlayerUpdateLifetimeTrace(uint32_t, uint32_t) {}
void hook_GateAiTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, float, float) {}
void hook_GateMotionTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, float, float, float) {}
void hook_ExtractionFlightTrace(uint32_t, uint32_t, uint32_t) {}
void hook_ExtractionUseTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_FindCulpritTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// ---- Retail movie hooks ----


// ---- Voice fallback and HQ audio hooks ----

void hook_LuaErrorReport(uint32_t, uint32_t, uint32_t) {}

// ---- Traffic and vehicle hooks ----

void hook_TrafficWorldStop(uint32_t) {}
uint32_t hook_TrafficRandomPathCap(uint32_t, uint32_t, uint32_t targetCount) {
  return targetCount;
}
void hook_TrafficAttachTrace(uint32_t, uint32_t, uint32_t) {}
void hook_TrafficDetachTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_TrafficReleaseTrace(uint32_t, uint32_t, uint32_t) {}
void hook_TrafficSpawnTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t hook_TrafficZoneFilter(uint32_t) {
  return 0;
}
void hook_TrafficUpdateTrace(uint32_t, double, float, float, float, float, float, float) {}
void hook_VehicleAudioStateTrace(uint32_t) {}
void hook_VehicleRewardTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// ---- Movie decoder dumps and counters ----


// ---- Stall watchdogs and host stack walk ----

unsigned long __stdcall hook_GameStallWatchdog(void*) {
  return 0;
}
void hook_GuestWatchEntry(uint32_t) {}
void hook_HostStackWalk(const char*, void*) {}
void hook_StallReport(const char*, uint32_t) {}
void hook_SmallPoolOwnershipWatch(uint32_t) {}

// ---- Collision agent, broadphase and bullet hooks ----

void hook_CollisionAgentTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_CollisionManagerTrace(uint32_t) {}
void hook_CollisionPollWatch(uint32_t) {}
void hook_CollisionDispatcherReport(const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
}
uint32_t hook_CollisionDispatchReject(uint32_t agent, uint32_t) {
  return agent;
}
void hook_CollisionWriteSlotWatch(uint32_t, uint32_t, uint32_t) {}
void hook_CollisionDispatcherRecycle(uint32_t, uint32_t, uint32_t) {}
void hook_BroadphaseInvariantTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_PairAppendCorruptionTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_PairSortCorruptionTrace(uint32_t, uint32_t, uint32_t) {}
void hook_BulletHitTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_BulletDamageTrace(uint32_t, uint32_t, float) {}
uint32_t hook_AnimPhaseGate(uint32_t, uint32_t) {
  return 1;
}

// ---- Object-list integrity watches ----

void hook_NotificationListWatch(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_NotificationOwnerWatch(uint32_t) {}
void hook_TargetListArm(uint32_t, uint32_t, uint32_t) {}
void hook_TargetListWatch(uint32_t) {}
void hook_ParticleListWatch(uint32_t) {}
uint32_t hook_NotificationCursorGuard(uint32_t cursorNode) {
  return cursorNode;
}
uint32_t hook_NotificationCursorNext(uint32_t, uint32_t savedNext) {
  return savedNext;
}
void hook_ObjectGetterInvalidTrace(uint32_t, uint32_t, uint32_t) {}
uint32_t hook_TargetListCheck(uint32_t, uint32_t) {
  return 1;
}
void hook_TargetListReport(const char*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_ParticleListReport(const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t hook_SporePpdGuard(uint32_t, uint32_t, uint32_t, uint32_t) {
  return 1;
}
void hook_SporePredicateTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}

// ---- Gameplay-state and call-integrity traces ----

void hook_EventAbiTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_EventHistoryReport(uint32_t, uint32_t, uint32_t) {}
void hook_EventStackTrace(uint32_t) {}
void hook_TeardownStackTrace(uint32_t, uint32_t, uint32_t) {}
void hook_TeardownItemTrace(uint32_t, uint32_t) {}
void hook_TempArrayTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_TerrainRequestTrace(uint32_t, uint32_t) {}
void hook_TransientUpdateAbiTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t) {}
void hook_UpdateEsiClobberTrace(uint32_t, uint32_t, uint32_t) {}
void hook_FactionEventTrace(uint32_t, uint32_t) {}
void hook_FactionTargetTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_PdaIntelLog(uint32_t, uint32_t) {}
void hook_PdaStoreRenderTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) {}
void hook_DatapodFlashTimerTrace(uint32_t, float, float) {}
void hook_SecondaryAmmoTrace(uint32_t, uint32_t, uint32_t) {}
void hook_SurvivorStateTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             uint32_t) {}

// ---- Scene collection and spatial query traces ----

void hook_RedsceneTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t hook_RedsceneItemFilter(uint32_t, uint32_t, uint32_t item, uint32_t) {
  return item;
}
void hook_RedspaceBoundsTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t) {}
void hook_RedspaceProbeTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_RedspaceQueryTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_RedposeStackReport(uint32_t, uint32_t, uint32_t, uint32_t) {}

// ---- Havok and MOPP physics hooks ----

void hook_HavokEntityRemovalWatch(uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t hook_HavokCallbackListTrace(uint32_t, uint32_t, uint32_t count, uint32_t, uint32_t) {
  return count;
}
void hook_MoppVmHitTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t, uint32_t) {}
void hook_HavokLinearCastTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t) {}
void hook_HavokBoxFeatureTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_HavokIterativeTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_MoppLinearCastTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t) {}
void hook_MoppLongRayReturnTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_HavokConstraintEsiTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_HavokNestedAbiTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t) {}

// ---- Lua VM hooks ----

void hook_FrontendPostLuaProbe(uint32_t) {}
void hook_LuaBufferGrowTrace() {}
void hook_LuaCallframeTrace() {}
void hook_LuaCclosureReturnTrace() {}
void hook_LuaPrecallReturnTrace() {}
void hook_LuaCheckcodeTrace() {}
void hook_LuaSymbexecTrace() {}
void hook_LuaConcatErrorTrace() {}
void hook_LuaErrorTrace() {}
void hook_LuaTypeErrorTrace() {}
void hook_LuaPoscallInvalidTrace() {}
void hook_LuaPoscallRingDump() {}
void hook_LuaSettableTrace() {}
void hook_LuaVmPrecallTrace() {}
void hook_LuaVmRegisterTrace() {}
uint32_t hook_LuaHostJmpPush(uint32_t) {
  return 0;
}
void hook_LuaHostJmpPop(uint32_t) {}
uint32_t hook_LuaHostLongjmp(uint32_t, uint32_t) {
  return 0;
}
uint32_t hook_LuaSymbexecProtoCheck(uint32_t, uint32_t) {
  return 1;
}
void hook_FrontendPostLuaDump() {}
void hook_LuaPoscallRingDumpAtExit() {}

// ---- Mod, permadeath and chapter-return hooks ----

void hook_ModOptionalApiInstall(uint32_t) {}
uint32_t hook_MissionScriptLoad(uint32_t, uint32_t, uint32_t*) {
  return 0;
}
char* hook_VerifiedScriptAppend(const char*, uint32_t, uint32_t*) {
  return nullptr;
}
void hook_ChapterReturn(uint32_t, uint32_t) {}
void hook_ProvinceReturn(uint32_t, uint32_t) {}
uint32_t hook_ChapterReturnTake() {
  return 0;
}

// ---- Developer command hooks ----

void hook_DevCommandsFrame() {}
void hook_DevRelationsRun() {}
uint32_t hook_DevUntargetableCheck(uint32_t, uint32_t) {
  return 0;
}
void hook_DevSpawnActive() {}
