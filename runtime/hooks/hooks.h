// Guest-site hooks: host functions that translated code calls at chosen guest sites to trace,
// watch or repair guest state and to carry the game-thread side of the added features, plus the
// few that host code of other folders calls. Every hook runs on the main thread. This is the
// folder's contract with the others: the records the hooks share with them and every hook with
// its one signature (floats travel as host floats where a site passes a float operand, as their
// 32-bit patterns where the name says "Bits").
#pragma once

#include "runtime/core/core.h"

#include <csetjmp>
#include <cstdint>

#include "runtime/input/input.h"

// ---------------------------------------------------------------------------------------------
// Records the hooks keep for other folders (defined here; main thread unless said otherwise)
// ---------------------------------------------------------------------------------------------

// The summary of the world transforms and composed objects of one dispatched asset (open while
// state is 1); the world traces add to it, the asset trace prints it.
struct WorldAssetSummary {
  uint32_t state;
  uint32_t asset;
  uint64_t transforms;
  float minimum[3], maximum[3], nearestShell[3];
  float nearestDistance2;
  float rotatedNearest[3];
  float rotatedDistance2;
  uint64_t composedTotal, composedProperties, composedSpores;
  float composedMinimum[3], composedMaximum[3], composedNearest[3];
  float composedDistance2;
};
extern WorldAssetSummary hook_WorldAssetSummary;

// The survivor-state snapshot that the screen-flash trace reads.
struct SurvivorSnapshot {
  uint32_t valid;
  uint32_t stage;
  uint32_t ai;
  uint32_t context;
  float ratio;
  float lastHp;
  uint32_t state;
  uint32_t survivor;
  uint64_t tickMs;
};
extern SurvivorSnapshot hook_SurvivorSnapshot;

// The HQ guard: the recorded voice request, the recovery candidate and the audio-dump throttle.
// (The title-heap test flag is HqGuardHeapTestFlag of the core, beside its reader.)
struct HqGuardState {
  uint32_t owner, vm, voiceHandle;
  uint32_t word413F6C, word413F68, word403970;  // guest words at request time
  uint32_t scopeDepth;
  uint32_t recoveryObject, recoveryVm, recoveryScene;
  uint32_t lastDumpHandle, lastDumpVm;
  uint64_t lastDumpMs;
  uint32_t recoveryCallsRunning;  // 1 while the guard runs the exit callbacks: no new candidate
};
extern HqGuardState hook_HqGuardState;

// The flags the hooks set for the GPU emulation's diagnostics are declared in runtime/nv2a/nv2a.h.
// The hooks reach them, and the gameplay capture's reset, through this table, which the start-up
// fills with the emulation's own (host_InstallRoutes); until then the flags are words of the
// hooks' own and the reset does nothing, so a program without the GPU emulation links the hooks.
struct HookGpuServices {
  uint32_t* gameplayCaptureGate;  // gameplay captures take no picture until it is 1
  uint32_t* hqInteriorFlag;       // the headquarters driver is in its interior phase
  void (*resetGameplayCapture)();
};
// Copies the table; null (or a null slot) restores the hooks' own.
void hook_SetGpuServices(const HookGpuServices* services);

// The hooks' rows of the tables through which lower folders reach them (the core's calls, the pad
// routine's); the start-up installs them.
const GuestHookCalls* hook_GuestHookCalls();
const InputPadHooks* hook_PadHooks();

// The player object's class word (the guest address of its method table).
inline constexpr uint32_t kPlayerClassWord = 0x2E32B8;

// ---------------------------------------------------------------------------------------------
// The hooks (the prologue and indirect-call hooks, the Lua error report, the dumps and the locked
// arena are declared by the core too)
// ---------------------------------------------------------------------------------------------

// ---- Hook wiring, switches and guest access ----
void hook_MemmoveStub();
void hook_NativeStrtod();
uint32_t hook_LuaNumberFormat(uint32_t buffer, double number);
void hook_XboxDebugPrint(uint32_t text, uint32_t length);
uint32_t hook_CachePrepareVolume();
uint32_t hook_ApuMmioRouteRead(uint32_t address);
void hook_ApuMmioRouteWrite(uint32_t address, uint32_t value);
uint32_t hook_PlayerObjectFind();
uint32_t hook_PlayerVehicleFind();
void hook_PrintGuestText(uint32_t text);
void hook_NoOp();

// ---- Indirect-call and stack-collapse traces ----
void hook_IndirectCallTrace(uint32_t target, const char* callerName, uint32_t line, uint32_t esp,
                            uint32_t ebp, uint32_t espBeforeCall);
void hook_StackCollapseReport(uint32_t functionAddress);
void hook_IcallStackCollapseReport(uint32_t target, const char* callerName, uint32_t line,
                                   uint32_t expectedEsp, uint32_t actualEsp, uint32_t ebp);
void hook_IcallNonvolatileTrace(uint32_t site, uint32_t ebxBefore, uint32_t ebxAfter,
                                uint32_t esiBefore, uint32_t esiAfter, uint32_t ediBefore,
                                uint32_t ediAfter, uint32_t ebpBefore, uint32_t ebpAfter,
                                uint32_t expectedEsp, uint32_t actualEsp);

// ---- Display, HUD and camera-option hooks ----
void hook_HudAspectPush(uint32_t element);
void hook_HudAspectPop();
float hook_HudLineScale(float width, float first, float second);
float hook_HudAspectRatio();
void hook_HudAnchorRecord(uint32_t element, float x, uint32_t alignment);
float hook_CameraDrawDistanceScale(uint32_t camera, float distance);
float hook_CameraFovApply(uint32_t camera, float fov);
void hook_CameraProjectionRefresh();
float hook_FrameStep60Gate(uint32_t object, uint32_t updateNumber, float frameTime, float step,
                           uint32_t* ranFlag);
void hook_MotionStepCorrection(uint32_t object, float dt, uint32_t start, uint32_t end);
double hook_FrameFractionCarry(double value);
float hook_TurbulenceDampingFix(float timeStep);
float hook_TurretRollStability(uint32_t object, float target, float current, float dt);
uint32_t hook_RendererRecoveryTest(uint32_t multisampleType);
void hook_RendererRecovery(uint32_t hresult, uint32_t stage);
void hook_TraceFrameCallbacksInstall();
void hook_CameraTraceFrameTick();
void hook_VehicleFramesRecord(uint64_t totalPresents, int64_t presentTime, int64_t frequency);
uint32_t hook_GuestIdTableLookup(uint32_t id, uint32_t* object);
void hook_CameraStateTrace(uint64_t nowMs);
void hook_AircraftTargetsTrace(uint64_t nowMs);
void hook_CaptureScheduledShots(uint64_t nowMs);

// ---- Menu, front-end and input hooks ----
void hook_MenuPaint(uint32_t mode, uint32_t menu, uint32_t itemIndex, uint32_t itemId, float fade,
                    uint32_t ownerOrText);
float hook_ControlsMenuColumnWidth(uint32_t menu);
void hook_ControlsMenuPromptDraw(uint32_t menu, float firstRowY, float rowHeight);
void hook_MenuSliderPaint(uint32_t menu, float firstRowY, float rowHeight);
void hook_FrontendMenuUpdate(uint32_t owner, uint32_t newMenu);
void hook_FrontendAcceptTrace(uint32_t menu, uint32_t input, uint32_t event);
void hook_FrontendShellTrace(uint32_t stage, uint32_t owner, uint32_t channel);
void hook_InputUpdateFrame(uint32_t joystick);
uint32_t hook_LoadsaveCallbackGuard(uint32_t owner, uint32_t callback);
void hook_InputStackTrace(uint32_t type, uint32_t manager, uint32_t state);
void hook_AutoAStop();
void hook_MainStateCapture(uint32_t mainState, uint32_t subState);
void hook_PermadeathResetToShell();
void hook_DevMissionCommandRun();

// ---- Camera traces and repairs ----
uint32_t hook_CameraRayGuard(uint32_t ray, uint32_t flags, uint32_t includeMask, uint32_t hitCount,
                             uint32_t frame);
uint32_t hook_CameraRayCallsiteGuard(uint32_t site, uint32_t ray, uint32_t hitCount,
                                     uint32_t stackWord);
void hook_CameraRayCandidateTrace(uint32_t candidateHandle);
void hook_CameraRayShapeTrace(uint32_t collidable, uint32_t resultByte, uint32_t hitRecord,
                              uint32_t shape);
void hook_CameraDirectionRepair(uint32_t cameraController, uint32_t directionVector);
void hook_CameraCollisionTrace(uint32_t site, uint32_t controller, uint32_t resultPosition);
void hook_CameraCollisionPreTrace(uint32_t controller, uint32_t desiredPosition,
                                  uint32_t direction);
void hook_CameraCollisionPostTrace(uint32_t site, uint32_t controller, uint32_t focus,
                                   uint32_t direction, float newLength);
void hook_CameraCollisionQueryTrace(uint32_t stage, uint32_t hitCount, uint32_t query);
void hook_CameraModeTrace(uint32_t setter);
void hook_CameraYawRestore(uint32_t function);
void hook_CameraTiltLoopAbiTrace(uint32_t site, uint32_t expectedEdi, uint32_t currentEdi,
                                 uint32_t expectedEsp, uint32_t currentEsp);
void hook_VehicleRecenterStepTrace(uint32_t cameraState, float maximumStep, float rawAngle,
                                   float step);

// ---- Render traces and render repairs ----
uint32_t hook_StaticLightRefresh(uint32_t light);
void hook_HairOrder();
uint32_t hook_TextureBindInvalid(uint32_t caller, uint32_t stage, uint32_t texture);
void hook_RenderQueueAbiTrace(uint32_t phase, uint32_t shader, uint32_t target, uint32_t esiBefore,
                              uint32_t esiAfter, uint32_t ediBefore, uint32_t ediAfter,
                              uint32_t espBefore, uint32_t espAfter, uint32_t item,
                              uint32_t renderState);
void hook_RoadblockModelTrace(uint32_t stage, uint32_t model, uint32_t segment, uint32_t argument);
void hook_RoadblockPrimitiveTrace(uint32_t stage, uint32_t primitive);
void hook_BrushTextureTrace(uint32_t stage, uint32_t objectPrimitive);
void hook_D3dConstantSourceTrace(uint32_t firstConstant, uint32_t source, uint32_t dwordCount);
void hook_D3dVertexShaderDirectTrace(uint32_t vertexInputArray, uint32_t start);
void hook_D3dStreamSourceTrace(uint32_t vertexBuffer, uint32_t stride, uint32_t stream);
void hook_D3dVertexShaderRecordTrace(uint32_t shaderHandle);
void hook_D3dSyncTrace(uint32_t phase);
void hook_HumveeRenderItemTrace(uint32_t renderItem);
void hook_SatelliteColorTrace(uint32_t site, uint32_t colour);
void hook_ScreenDimmerTrace(uint32_t dimmerObject);
void hook_ScreenFlashSetTrace(uint32_t object, uint32_t colour, float time, uint32_t flag);
void hook_WorldComposedTrace(uint32_t kind, uint32_t matrix, uint32_t copyMatrix);
void hook_WorldXfrmTrace(uint32_t matrix, uint32_t chunk);
uint32_t hook_RoadblockModelFilter();
void hook_RoadblockActorCensus();

// ---- Test automation drivers ----
int32_t hook_TestGamepadFilePlay(PadState* pad, uint64_t nowMs);
void hook_PdaRouteTestDrive(PadState* pad, uint64_t nowMs);
void hook_AircraftRouteTestDrive(PadState* pad, uint64_t nowMs);
int32_t hook_GateRouteTestDrive(PadState* pad, uint64_t nowMs);
int32_t hook_RoadblockOnFootTestDrive(PadState* pad, uint64_t nowMs, uint32_t vehicle);
int32_t hook_AlliedHqTestDrive(PadState* pad, uint64_t nowMs);
void hook_AircraftRouteCapture(uint64_t nowMs, uint32_t stage);
// Replaces the walk target of `stage` from the HQ waypoint file; 1 when a new line was taken.
int32_t hook_HqWaypointOverride(uint32_t stage, uint64_t nowMs, float* x, float* z);
void hook_HumanInteractionCapture(uint32_t stage, uint32_t human, uint32_t enable,
                                  uint32_t obstacle);
void hook_BriefingActCapture(uint32_t stage, uint32_t templateText, uint32_t actionText,
                             uint32_t hardpoint, uint32_t actor);
void hook_VehicleWheelActorTrace(uint32_t actor, uint32_t quality);
void hook_PlayerVehicleExitTrace(uint32_t finishedFlag, uint32_t playerAiRecord);

// ---- Captures and scripted tests ----
void hook_ScriptUseTest(uint32_t functionAddress);
void hook_AircraftTargetPrint(const char* name, uint32_t hash, uint32_t actor);
void hook_HumanPhysicsTrace(uint64_t nowMs);

// ---- Actor and AI hooks ----
void hook_ActorDispatchTrace(uint32_t caller, uint32_t manager, uint32_t object, uint32_t stack);
void hook_ActorInitTrace(uint32_t stage, uint32_t object, uint32_t first, uint32_t second);
uint32_t hook_ActorQueryCountClamp(uint32_t site, uint32_t count);
uint32_t hook_ActorQueryFilter(uint32_t rowIndex, uint32_t item, uint32_t actor);
void hook_AiBaseInitTrace(uint32_t stage, uint32_t owner, uint32_t value1, uint32_t value2,
                          uint32_t stack);
void hook_AiCallAbiTrace(uint32_t site, uint32_t expectedEsp, uint32_t expectedEsi,
                         uint32_t expectedEdi);
uint32_t hook_AiRangeGate(uint32_t ai, uint32_t target, uint32_t height);
void hook_AiInitStackTrace(uint32_t stage, uint32_t owner, uint32_t stack, uint32_t esi,
                           uint32_t ebx);
void hook_AiRayCountWatch(uint32_t site, uint32_t count, uint32_t esp);
uint32_t hook_AiCalleeSavedEspRestore(uint32_t expected, uint32_t actual);
uint32_t hook_AiCalleeSavedEsiRestore(uint32_t expected, uint32_t actual);
uint32_t hook_AiProcessStackRestore(uint32_t site, uint32_t expected, uint32_t actual);
uint32_t hook_AiStimulusSnapshot(uint32_t stage, uint32_t object, uint32_t entryClassWord,
                                 uint32_t expectedDepth);
uint32_t hook_AiVtableRepair(uint32_t site, uint32_t object, uint32_t entry);
// The actor-query stall probe, run on a thread of its own that the actor filter starts: the
// parameter holds the drop number in bits 24-31 and the delay in ms in bits 0-23.
void hook_ActorQueryStallProbe(uint32_t parameter);
// The thread the probe reads: the filter records the game thread here before it starts a probe.
extern std::atomic<uint32_t> hook_ActorQueryProbeThread;
// Probe threads the actor filter started.
uint32_t hook_ActorQueryProbesStarted();

// ---- Cargo-seat boarding hooks ----
uint32_t hook_CargoSeatAnimSelect(uint32_t seat, uint32_t animation);
void hook_CargoSeatEnter(uint32_t seat);
uint32_t hook_CargoBoardingType(uint32_t seat, uint32_t rider, uint32_t type);
uint32_t hook_CargoSeatStateSet(uint32_t seat, uint32_t rider);
void hook_CargoSeatPoseCheck(uint32_t seat, uint32_t pose);
void hook_CargoSeatExitRun(uint32_t seat, uint32_t rider);
uint32_t hook_CargoSeatQuery(uint32_t seat, uint32_t rider);
uint32_t hook_CargoRiderAttach(uint32_t record, uint32_t rider);
uint32_t hook_CargoSeatAnimHash(uint32_t seat);
uint32_t hook_CargoSeatEntryAnimHash(uint32_t seat);
uint32_t hook_CargoSeatIsSeated(uint32_t seat);
uint32_t hook_CargoSeatOccupantCheck(uint32_t seat, uint32_t rider);

// ---- Human, player, weapon, gate and extraction traces ----
void hook_HumanAnimPointerTrace(uint32_t stage, uint32_t actor);
void hook_PlayerFireAnimTrace(uint32_t human, uint32_t animation, float pitch, uint32_t shootState,
                              uint32_t shootAnimation);
void hook_PlayerFirePlayTrace(uint32_t stage, uint32_t human, uint32_t animation, uint32_t handle,
                              uint32_t params, uint32_t shootState, uint32_t shootAnimation,
                              uint32_t result);
void hook_PlayerWeaponUpdateTrace(uint32_t stage, uint32_t human, uint32_t weapon, uint32_t value0,
                                  uint32_t value1);
void hook_HumanHeadTrace(uint32_t stage, uint32_t record, uint32_t dtBits);
void hook_HumanJumpTrace(uint32_t stage, uint32_t actor, uint32_t physics, uint32_t result);
void hook_HumanMoveStateTrace(uint32_t physics, float stickMagnitude);
void hook_WeaponItemTrace(uint32_t stage, uint32_t owner, uint32_t item, uint32_t dock,
                          uint32_t renderable, uint32_t matrix);
void hook_WeaponRenderTrace(uint32_t stage, uint32_t owner, uint32_t requestedFlag);
void hook_PlayerLoadoutTrace(uint32_t stage, uint32_t owner, uint32_t templateValue,
                             uint32_t value);
void hook_PlayerUpdateLifetimeTrace(uint32_t stage, uint32_t owner);
void hook_GateAiTrace(uint32_t stage, uint32_t ai, uint32_t gate, uint32_t stimulus, uint32_t actor,
                      float value, float a);
void hook_GateMotionTrace(uint32_t stage, uint32_t gate, uint32_t leaf, uint32_t prop,
                          uint32_t physics, float value0, float value1, float value2);
void hook_ExtractionFlightTrace(uint32_t stage, uint32_t state, uint32_t value);
void hook_ExtractionUseTrace(uint32_t stage, uint32_t actor, uint32_t user, uint32_t actionData,
                             uint32_t actionCount);
void hook_FindCulpritTrace(uint32_t victim, uint32_t damageType, uint32_t suspectMask,
                           uint32_t culprit, uint32_t bestScoreBits);

// ---- Retail movie hooks ----
void hook_RetailMovie(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void hook_FmvVolume(uint32_t movie);
uint32_t hook_MovieAudioDisableTest(uint32_t audio);
void hook_RetailXmvFunctionCounts();
void hook_XmvPlaneDump(uint32_t decoder);
void hook_XmvSurfaceDump(uint32_t decoder, uint32_t surface, uint32_t pitch);

// ---- XACT and audio-cue hooks ----
void hook_AudioCueRetire(uint32_t preparedCue);
void hook_AudioStopRecordClear(uint32_t wrapper);
void hook_AudioStopRegistrationFailure(uint32_t wrapper, uint32_t description, uint32_t result);
uint32_t hook_AudioStopRecover(uint32_t engine, uint32_t flag, uint32_t notificationRecord);
uint32_t hook_XactLowLevelCheck(uint32_t soundHandle);
uint32_t hook_XactSoundEventCheck(uint32_t soundSEvent);
void hook_AudioPrepareFailure(uint32_t manager, uint32_t wrapper, uint32_t result);
void hook_XactPlayTrace(uint32_t stage, uint32_t managedCue, uint32_t configuration,
                        uint32_t result);
void hook_XactAllocTrace(uint32_t stage, uint32_t owner, uint32_t object, uint32_t result);
void hook_XactBanksTrace(uint32_t stage, uint32_t manager);
void hook_XactCueTrace(uint32_t stage, uint32_t manager, uint32_t wrapper, uint32_t result);
void hook_XactLifetimeTrace(uint32_t stage, uint32_t wrapper, uint32_t preparedCue,
                            uint32_t result);
void hook_XactListTrace(uint32_t stage, uint32_t manager, uint32_t object);
void hook_XactManagedTrace(uint32_t stage, uint32_t handle, uint32_t cue, uint32_t value);
void hook_XactManagedStaleTrace(uint32_t managedCue);
void hook_XactPropertiesTrace(uint32_t wrapper, uint32_t properties, uint32_t result);
void hook_XactSetupTrace(uint32_t stage, uint32_t manager, uint32_t cue, uint32_t value0,
                         uint32_t value1);
void hook_XactSoundUpdateTrace(uint32_t stage, uint32_t sound, uint32_t event, uint32_t value);
void hook_XactStreamTrace(uint32_t object, uint32_t descriptor, uint32_t format);

// ---- Voice fallback and HQ audio hooks ----
uint32_t hook_VoiceFallbackEnter();
void hook_VoiceFallbackDispatch(uint32_t sequenceNumberFrom, uint32_t success);
uint32_t hook_VoiceFallbackDefer(uint32_t owner, uint32_t callbackName);
void hook_VoiceFallbackCancel(uint32_t owner);
void hook_HqEntryVoiceRequest(uint32_t vm, uint32_t voiceHandle, uint32_t cueName,
                              uint32_t callbackName);
void hook_HqScriptCallbackTrack(uint32_t vm, uint32_t callbackName, uint32_t typeLookedUp);
void hook_HqBriefingScriptPhase(uint32_t phase, uint32_t vm);
void hook_HqGuardRecover();
void hook_HqStateDump();
void hook_HqGuardAudioDump();
uint32_t hook_HqPreBriefingLookup(uint32_t voiceHandle);
uint32_t hook_HqVoiceSlotLookup(uint32_t voiceHandle);
uint32_t hook_HqVoiceFailTest(uint32_t cueName);
uint32_t hook_HqGuardStopRegistrationTest(uint32_t preparedCue);
void hook_WeaponFireSoundTrace(uint32_t stage, uint32_t effect, uint32_t detail, uint32_t weapon,
                               uint32_t cueResult, uint32_t handle, uint32_t value);
void hook_LuaErrorReport(uint32_t luaState, uint32_t status, uint32_t chunkName);

// ---- DirectSound, music and audio-memory hooks ----
uint32_t hook_DsoundClockPace(uint32_t device, uint32_t clock);
uint32_t hook_AudioMemoryFallbackAlloc(uint32_t size, uint32_t attributes);
uint32_t hook_AudioHeapOomTest(uint32_t attributes);
uint32_t hook_AudioMemoryFallbackFree(uint32_t block);
void hook_DsoundObjectTrace(uint32_t stage, uint32_t wrapper, uint32_t innerObject);
void hook_MusicTrace(uint32_t stage, uint32_t musicStateRecord, uint32_t requested);
void hook_AudioSourcesReport();

// ---- Asset, disc and streaming hooks ----
void hook_DiscCacheTrace(uint32_t functionAddress);
void hook_StreamUpdateLiteTrace();
uint32_t hook_StreamIdleRelief(uint32_t manager, uint32_t requestBytes);
void hook_AssetDispatchTrace(uint32_t assetNameHash, uint32_t type, uint32_t chunk);
void hook_DiskErrorTrace();
void hook_PblFileTrace(uint32_t stage, uint32_t fileObject, uint32_t value);
void hook_ShellPrewarmTrace(uint32_t iteration, uint32_t position, uint32_t directionX,
                            uint32_t directionY, uint32_t directionZ);
void hook_ShlVmTrace(uint32_t stage, uint32_t vmState, uint32_t value0, uint32_t value1);
void hook_BorvanAnimTrace(uint32_t stage, uint32_t instance, uint32_t source, uint32_t animation);

// ---- Traffic and vehicle hooks ----
void hook_TrafficWorldStop(uint32_t trafficManager);
uint32_t hook_TrafficRandomPathCap(uint32_t manager, uint32_t pathRecord, uint32_t targetCount);
void hook_TrafficAttachTrace(uint32_t site, uint32_t newPath, uint32_t aiDriver);
void hook_TrafficDetachTrace(uint32_t stage, uint32_t pathRecord, uint32_t aiDriver,
                             uint32_t destroyed);
void hook_TrafficReleaseTrace(uint32_t site, uint32_t aiDriver, uint32_t destroyed);
void hook_TrafficSpawnTrace(uint32_t stage, uint32_t manager, uint32_t pathRecord,
                            uint32_t vehicleTemplate, uint32_t point, uint32_t matrix,
                            uint32_t result);
uint32_t hook_TrafficZoneFilter(uint32_t pathRecord);
void hook_TrafficUpdateTrace(uint32_t manager, double distanceSquared, float cameraX, float cameraY,
                             float cameraZ, float previousX, float previousY, float previousZ);
void hook_VehicleAudioStateTrace(uint32_t soundEffect);
void hook_VehicleRewardTrace(uint32_t stage, uint32_t actor, uint32_t source, uint32_t playerCredit,
                             uint32_t cashBits, uint32_t moneyBits);

// ---- Movie decoder dumps and counters ----
void hook_XmvFunctionCount(uint32_t functionAddress);
void hook_RetailXmvCoeffDump(uint32_t stage, uint32_t reader, uint32_t quant, uint32_t w1,
                             uint32_t w2, uint32_t block, uint32_t p1, uint32_t p2,
                             uint32_t result);
void hook_RetailXmvIdctDump(uint32_t stage, uint32_t output, uint32_t coeff, uint32_t mask);
void hook_RetailXmvMcDump(uint32_t stage, uint32_t src, uint32_t srcStride, uint32_t dst,
                          uint32_t dstStride, uint32_t halfX, uint32_t halfY, uint32_t residual);
void hook_RetailXmvTransformDump(uint32_t stage, uint32_t routine, uint32_t output, uint32_t coeff,
                                 uint32_t block);
void hook_RetailXmvFrameDecodeDump(uint32_t stage, uint32_t decoder);

// ---- Stall watchdogs and host stack walk ----
unsigned long __stdcall hook_GameStallWatchdog(void* thresholdMs);
void hook_GuestWatchEntry(uint32_t functionAddress);
void hook_HostStackWalk(const char* tag, void* context);
void hook_StallReport(const char* tag, uint32_t stalledMs);
void hook_SmallPoolOwnershipWatch(uint32_t functionAddress);

// ---- Collision agent, broadphase and bullet hooks ----
void hook_CollisionAgentTrace(uint32_t stage, uint32_t agent, uint32_t context, uint32_t detail);
void hook_CollisionManagerTrace(uint32_t manager);
void hook_CollisionPollWatch(uint32_t functionAddress);
void hook_CollisionDispatcherReport(const char* reason, uint32_t agent, uint32_t expected,
                                    uint32_t actual, uint32_t previousFunction,
                                    uint32_t currentFunction);
uint32_t hook_CollisionDispatchReject(uint32_t agent, uint32_t state);
void hook_CollisionWriteSlotWatch(uint32_t stage, uint32_t agent, uint32_t context);
void hook_CollisionDispatcherRecycle(uint32_t blockBase, uint32_t size, uint32_t site);
void hook_BroadphaseInvariantTrace(uint32_t context, uint32_t cursor, uint32_t end, uint32_t aabb);
void hook_PairAppendCorruptionTrace(uint32_t site, uint32_t first, uint32_t second,
                                    uint32_t pairArray, uint32_t stackWord, uint32_t frame);
void hook_PairSortCorruptionTrace(uint32_t pairArrayBase, uint32_t count, uint32_t value);
void hook_BulletHitTrace(uint32_t stage, uint32_t projectile, uint32_t actor, uint32_t value);
void hook_BulletDamageTrace(uint32_t projectile, uint32_t actor, float damageResult);
uint32_t hook_AnimPhaseGate(uint32_t actor, uint32_t firstArgument);

// ---- Object-list integrity watches ----
void hook_NotificationListWatch(uint32_t stage, uint32_t cursor, uint32_t entry, uint32_t callback);
void hook_NotificationOwnerWatch(uint32_t functionAddress);
void hook_TargetListArm(uint32_t stage, uint32_t manager, uint32_t target);
void hook_TargetListWatch(uint32_t functionAddress);
void hook_ParticleListWatch(uint32_t functionAddress);
uint32_t hook_NotificationCursorGuard(uint32_t cursorNode);
uint32_t hook_NotificationCursorNext(uint32_t cursor, uint32_t savedNext);
void hook_ObjectGetterInvalidTrace(uint32_t site, uint32_t object, uint32_t returnAddress);
uint32_t hook_TargetListCheck(uint32_t target, uint32_t manager);
void hook_TargetListReport(const char* reason, uint32_t stage, uint32_t manager, uint32_t target,
                           uint32_t previousFunction);
void hook_ParticleListReport(const char* reason, uint32_t node, uint32_t next, uint32_t payload,
                             uint32_t previousFunction, uint32_t currentFunction);
uint32_t hook_SporePpdGuard(uint32_t site, uint32_t spore, uint32_t propertyPointer, uint32_t key);
void hook_SporePredicateTrace(uint32_t stage, uint32_t spore, uint32_t camera, uint32_t position);

// ---- Gameplay-state and call-integrity traces ----
void hook_EventAbiTrace(uint32_t caller, uint32_t target, uint32_t expectedEsp,
                        uint32_t expectedEsi, uint32_t expectedEdi);
void hook_EventHistoryReport(uint32_t expectedEsi, uint32_t expectedEsp, uint32_t expectedEdi);
void hook_EventStackTrace(uint32_t functionAddress);
void hook_TeardownStackTrace(uint32_t site, uint32_t expectedEsp, uint32_t expectedEsi);
void hook_TeardownItemTrace(uint32_t site, uint32_t actor);
void hook_TempArrayTrace(uint32_t stage, uint32_t object, uint32_t target, uint32_t value,
                         uint32_t current);
void hook_TerrainRequestTrace(uint32_t enable, uint32_t terrainFlags);
void hook_TransientUpdateAbiTrace(uint32_t site, uint32_t expectedEsi, uint32_t currentEsi,
                                  uint32_t expectedEdi, uint32_t currentEdi, uint32_t expectedEsp,
                                  uint32_t currentEsp);
void hook_UpdateEsiClobberTrace(uint32_t site, uint32_t expectedEsi, uint32_t currentEsi);
void hook_FactionEventTrace(uint32_t type, uint32_t scriptEvent);
void hook_FactionTargetTrace(uint32_t type, uint32_t target, uint32_t a, uint32_t b);
void hook_PdaIntelLog(uint32_t pdaView, uint32_t type);
void hook_PdaStoreRenderTrace(uint32_t phase, uint32_t view, uint32_t category, uint32_t item,
                              uint32_t row, uint32_t value, uint32_t stackWord);
void hook_DatapodFlashTimerTrace(uint32_t datapodVm, float dt, float timer);
void hook_SecondaryAmmoTrace(uint32_t stage, uint32_t hudItem, uint32_t value);
void hook_SurvivorStateTrace(uint32_t stage, uint32_t ai, uint32_t human, uint32_t context,
                             uint32_t ratioBits, uint32_t lastHpBits, uint32_t state,
                             uint32_t survivor);

// ---- Scene collection and spatial query traces ----
void hook_RedsceneTrace(uint32_t stage, uint32_t scene, uint32_t record, uint32_t result,
                        uint32_t index);
uint32_t hook_RedsceneItemFilter(uint32_t level, uint32_t sourceIndex, uint32_t item,
                                 uint32_t resultIndex);
void hook_RedspaceBoundsTrace(uint32_t level, uint32_t circle, uint32_t xFrom, uint32_t zFrom,
                              uint32_t xTo, uint32_t zTo, uint32_t total, uint32_t boundsFrom,
                              uint32_t boundsTo, uint32_t width);
void hook_RedspaceProbeTrace(uint32_t level, uint32_t counter, uint32_t z, uint32_t index,
                             uint32_t item);
void hook_RedspaceQueryTrace(uint32_t kind, uint32_t owner, uint32_t resultArray, uint32_t count,
                             uint32_t savedCount);
void hook_RedposeStackReport(uint32_t pose, uint32_t joint, uint32_t depth, uint32_t nextChild);

// ---- Havok and MOPP physics hooks ----
void hook_HavokEntityRemovalWatch(uint32_t stage, uint32_t entity, uint32_t world, uint32_t esp);
uint32_t hook_HavokCallbackListTrace(uint32_t owner, uint32_t array, uint32_t count,
                                     uint32_t context, uint32_t esp);
void hook_MoppVmHitTrace(uint32_t stage, uint32_t machine, uint32_t key, uint32_t allowed,
                         uint32_t child, uint32_t childType, uint32_t target, uint32_t cast,
                         uint32_t start);
void hook_HavokLinearCastTrace(uint32_t stage, uint32_t bodyA, uint32_t bodyB, uint32_t input,
                               uint32_t cast, uint32_t start, uint32_t target);
void hook_HavokBoxFeatureTrace(uint32_t result, uint32_t detector, uint32_t frame, uint32_t work,
                               uint32_t feature, uint32_t output);
void hook_HavokIterativeTrace(uint32_t bodyA, uint32_t bodyB, uint32_t input, uint32_t collector,
                              uint32_t result, uint32_t closestTarget);
void hook_MoppLinearCastTrace(uint32_t stage, uint32_t phantom, uint32_t typeA, uint32_t typeB,
                              uint32_t collidable, uint32_t target, uint32_t input, uint32_t cast,
                              uint32_t start);
void hook_MoppLongRayReturnTrace(uint32_t machine, uint32_t hiddenFlag, uint32_t frame,
                                 uint32_t stackWord, uint32_t ebxBefore, uint32_t esiBefore,
                                 uint32_t ediBefore, uint32_t ebxAfter, uint32_t esiAfter,
                                 uint32_t ediAfter);
void hook_HavokConstraintEsiTrace(uint32_t constraint, uint32_t target, uint32_t expectedEsi,
                                  uint32_t currentEsi);
void hook_HavokNestedAbiTrace(uint32_t stage, uint32_t target, uint32_t expectedEsi,
                              uint32_t currentEsi, uint32_t slot, uint32_t expectedSlot,
                              uint32_t currentSlot, uint32_t expectedEsp, uint32_t currentEsp);

// ---- Lua VM hooks ----
void hook_FrontendPostLuaProbe(uint32_t functionAddress);
void hook_LuaBufferGrowTrace(uint32_t buffer, uint32_t desired);
void hook_LuaCallframeTrace(uint32_t stage, uint32_t luaState, uint32_t function);
void hook_LuaCclosureReturnTrace(uint32_t luaState, uint32_t savedEsp);
void hook_LuaPrecallReturnTrace(uint32_t luaState, uint32_t savedStack, uint32_t restored);
void hook_LuaCheckcodeTrace(uint32_t caller, uint32_t prototype);
void hook_LuaSymbexecTrace(uint32_t caller, uint32_t prototype, uint32_t lastPc, uint32_t reg);
void hook_LuaConcatErrorTrace(uint32_t first, uint32_t second);
void hook_LuaErrorTrace(uint32_t site, uint32_t luaState, uint32_t errorCode);
void hook_LuaTypeErrorTrace(uint32_t object, uint32_t operation, uint32_t luaState);
void hook_LuaPoscallInvalidTrace(uint32_t site, uint32_t luaState, uint32_t wanted,
                                 uint32_t first);
void hook_LuaPoscallRingDump();
void hook_LuaSettableTrace(uint32_t target, uint32_t key, uint32_t value, uint32_t tagMethod);
void hook_LuaVmPrecallTrace(uint32_t stage, uint32_t luaState, uint32_t function,
                            uint32_t savedValue);
void hook_LuaVmRegisterTrace(uint32_t tag, uint32_t luaState, uint32_t instruction,
                             uint32_t destination);
// One host jump record of a running protected call: the guest jump buffer it pairs with and the
// host buffer the protected call's site code set with KV_LUA_HOST_SETJMP.
struct LuaHostJumpRecord {
  uint32_t guestJumpBuffer;
  alignas(16) jmp_buf host;
};
inline constexpr uint32_t kLuaHostJumpRecords = 64;
// The interpreter's memory-error status, which a protected call refused for depth returns.
inline constexpr uint32_t kLuaMemoryErrorStatus = 4;
// The host half of a guest setjmp: 0 when set, the status when hook_LuaHostLongjmp lands here.
// The jump discards the host frames above without running anything in them, so no frame between
// a protected call and a guest longjmp may own an object with a destructor.
#define KV_LUA_HOST_SETJMP(record) setjmp((record)->host)
// The record of a new protected call; null (one line on standard error) when 64 are running, and
// the call then returns kLuaMemoryErrorStatus without running its function.
LuaHostJumpRecord* hook_LuaHostJmpPush(uint32_t guestJumpBuffer);
void hook_LuaHostJmpPop(uint32_t guestJumpBuffer);
uint32_t hook_LuaHostLongjmp(uint32_t guestJumpBuffer, uint32_t status);
// Records of the protected calls running now.
uint32_t hook_LuaHostJmpDepth();
uint32_t hook_LuaSymbexecProtoCheck(uint32_t prototypeAddress, uint32_t lastPc);
void hook_FrontendPostLuaDump();
void hook_LuaPoscallRingDumpAtExit();

// ---- Mod, permadeath and chapter-return hooks ----
void hook_ModOptionalApiInstall(uint32_t luaState);
// The guest address of a replacement for the script text (the arena block stays the loader's to
// free after parsing), or 0 to load the text as it is; *newLength is the length to load.
uint32_t hook_MissionScriptLoad(uint32_t text, uint32_t length, uint32_t* newLength);
// The verified mission script followed by its repair, as a new host text (std::malloc; the caller
// frees it), or null for every other text.
char* hook_VerifiedScriptAppend(const char* text, uint32_t length, uint32_t* newLength);
// The FNV-1a values that identify the verified script, one for each accepted length.
inline constexpr uint32_t kVerifiedScriptLengths[2] = {24492, 24493};
extern const uint32_t kVerifiedScriptHashes[2];
// The repair appended to the verified script.
const char* hook_VerifiedScriptRepair();
// The message box the permadeath reset shows (an error box without owner); tests replace it.
using HookMessageBox = void (*)(const char* caption, const char* text);
// Installs the box (null restores the system's); returns the previous one.
HookMessageBox hook_SetMessageBox(HookMessageBox box);
void hook_ChapterReturn(uint32_t movieHash, uint32_t eventHash);
void hook_ProvinceReturn(uint32_t fromHash, uint32_t toHash);
uint32_t hook_ChapterReturnTake();

// ---- Developer command hooks ----
void hook_DevCommandsFrame();
// 0 when no relations request was pending.
uint32_t hook_DevRelationsRun();
// 1 makes the AI skip the candidate (the Untargetable and Passive Mode flags).
uint32_t hook_DevUntargetableCheck(uint32_t evaluator, uint32_t candidate);
// `spawn_active`.
uint32_t hook_DevSpawnActive();
