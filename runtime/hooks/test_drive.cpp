// The pieces the test drivers share: the camera-relative walk, the driver's player human, the
// marker scan, capture switches and the route tables of the vehicle road.
#include "runtime/hooks/test_drive.h"

#include <cmath>

#include "runtime/d3d/d3d.h"

const RoutePoint hook_GateRoute[70] = {
    {1548.554f, 1779.954f}, {1548.554f, 1758.0f},   {1555.0f, 1740.0f},     {1563.478f, 1721.435f},
    {1584.41f, 1716.458f},  {1598.011f, 1697.908f}, {1605.685f, 1682.274f}, {1609.34f, 1666.298f},
    {1602.617f, 1633.424f}, {1592.321f, 1599.297f}, {1590.505f, 1586.13f},  {1589.488f, 1574.308f},
    {1592.373f, 1548.214f}, {1594.624f, 1528.525f}, {1630.0f, 1560.0f},     {1630.0f, 1510.0f},
    {1630.0f, 1463.0f},     {1590.101f, 1450.495f}, {1586.67f, 1427.974f},  {1584.096f, 1406.873f},
    {1582.384f, 1387.119f}, {1580.777f, 1374.376f}, {1575.676f, 1357.388f}, {1569.068f, 1340.12f},
    {1562.449f, 1326.501f}, {1538.37f, 1296.641f},  {1517.252f, 1272.955f}, {1507.968f, 1261.153f},
    {1501.388f, 1246.865f}, {1498.642f, 1233.921f}, {1498.223f, 1220.721f}, {1497.005f, 1191.33f},
    {1493.916f, 1170.257f}, {1491.651f, 1157.35f},  {1491.141f, 1148.401f}, {1490.0f, 1138.0f},
    {1485.0f, 1128.0f},     {1476.143f, 1122.39f},  {1454.708f, 1122.39f},  {1438.0f, 1122.39f},
    {1438.0f, 1135.0f},     {1415.0f, 1135.0f},     {1392.827f, 1106.409f}, {1374.967f, 1098.334f},
    {1356.013f, 1088.082f}, {1335.902f, 1075.464f}, {1320.774f, 1065.528f}, {1309.479f, 1056.193f},
    {1300.313f, 1047.593f}, {1292.405f, 1038.062f}, {1286.198f, 1023.643f}, {1283.69f, 1011.759f},
    {1282.474f, 992.833f},  {1285.467f, 976.48f},   {1292.421f, 963.969f},  {1299.264f, 950.206f},
    {1308.522f, 934.533f},  {1319.008f, 924.504f},  {1346.924f, 909.419f},  {1361.132f, 899.202f},
    {1375.652f, 881.614f},  {1379.718f, 870.151f},  {1381.988f, 852.346f},  {1365.0f, 865.0f},
    {1345.0f, 855.0f},      {1345.0f, 842.766f},    {1365.0f, 842.766f},    {1380.0f, 842.766f},
    {1421.873f, 842.766f},  {1434.0f, 840.5f}};

const RoutePoint hook_RoadblockWalkRoute[4] = {
    {1608.0f, 1530.0f}, {1622.0f, 1510.0f}, {1622.0f, 1475.0f}, {1591.465f, 1462.935f}};

namespace {

// These two words give the service pointers somewhere valid to point while no real flags are
// installed.
uint32_t ownGameplayCaptureGate = 0;
uint32_t ownHqInteriorFlag = 0;
void NoCaptureReset() {}
HookGpuServices gpu{&ownGameplayCaptureGate, &ownHqInteriorFlag, &NoCaptureReset};

}  // namespace

void hook_SetGpuServices(const HookGpuServices* services) {
  // Works on a copy, so the caller's struct may go away after the call, but the objects its
  // pointers name must outlive their use. Each pointer falls back separately, which lets callers
  // use hook_Gpu() without null checks.
  const HookGpuServices from = services != nullptr ? *services : HookGpuServices{};
  gpu.gameplayCaptureGate =
      from.gameplayCaptureGate != nullptr ? from.gameplayCaptureGate : &ownGameplayCaptureGate;
  gpu.hqInteriorFlag = from.hqInteriorFlag != nullptr ? from.hqInteriorFlag : &ownHqInteriorFlag;
  gpu.resetGameplayCapture =
      from.resetGameplayCapture != nullptr ? from.resetGameplayCapture : &NoCaptureReset;
}

const HookGpuServices& hook_Gpu() {
  return gpu;
}

float hook_Distance(RoutePoint a, RoutePoint b) {
  return std::sqrt(hook_Distance2(a, b));
}

const char* hook_NonEmptySwitch(const char* name) {
  const char* value = host_EnvSwitch(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void hook_CaptureToSwitch(const char* name) {
  if (const char* path = hook_NonEmptySwitch(name)) d3d8_CaptureDraw(path);
}

uint32_t hook_CameraObject() {
  const uint32_t camera = guest_ReadU32(kGuestCameraPointer);
  return guest_IsPointerRange(camera, kCameraExtent) ? camera : 0;
}

bool hook_CameraWalkStick(RoutePoint p, RoutePoint t, float* stickX, float* stickY) {
  const uint32_t camera = hook_CameraObject();
  if (camera == 0) return false;
  const float dx = t.x - p.x, dz = t.z - p.z;
  const float distance = std::sqrt(dx * dx + dz * dz);
  // The camera's forward direction is taken as the ground line from camera to player, so no camera
  // matrix is read.
  const float fx = p.x - hook_ReadGuestFloat(camera + kCameraX);
  const float fz = p.z - hook_ReadGuestFloat(camera + kCameraZ);
  const float length = std::sqrt(fx * fx + fz * fz);
  // Written as negated comparisons so that a NaN length or distance is refused as well as one too
  // small to divide by.
  if (!(length >= 0.001f) || !(distance > 0.0f)) return false;
  const float ux = dx / distance, uz = dz / distance;
  // Both directions are unit vectors, so the stick is their cross and dot product and has full
  // deflection at any distance. With the camera at (0,0), the player at (0,10) and the target at
  // (5,10), g is (0,1) and u is (1,0), which gives stick (-1,0).
  const float gx = fx / length, gz = fz / length;
  *stickX = gx * uz - gz * ux;
  *stickY = gz * uz + gx * ux;
  return true;
}

bool hook_CameraWalk(PadState* pad, RoutePoint p, RoutePoint t) {
  float x = 0.0f, y = 0.0f;
  if (!hook_CameraWalkStick(p, t, &x, &y)) return false;
  hook_PadStick(pad, x, y);
  return true;
}

uint32_t hook_DriverPlayerHuman() {
  const uint32_t record = input_TestRouteState.playerAi;
  // The range must cover the human field itself, hence the four bytes added to its offset.
  if (guest_IsPointerRange(record, kPlayerAiHuman + 4)) {
    const uint32_t human = guest_ReadU32(record + kPlayerAiHuman);
    if (hook_HasClassWord(human, kPlayerClassWord, 4)) return human;
  }
  return hook_PlayerObjectFind();
}

uint32_t hook_MarkerScan(uint32_t nameHash) {
  constexpr uint32_t kFirst = 0x800000;
  constexpr uint32_t kLast = 0x3FFEF14;
  const uint8_t* base = guest_HostAddress(0);
  // Tests 16-byte steps only, so an object at any other alignment is not found. Each call walks
  // the range again until the first match.
  for (uint32_t address = kFirst; address <= kLast; address += 16) {
    uint32_t words[2];
    std::memcpy(words, base + address, 8);
    if (words[1] == nameHash && words[0] >= 0x2D0000 && words[0] <= 0x2F0000) return address;
  }
  return 0;
}
