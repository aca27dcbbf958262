// Status conversion: NTSTATUS values to the host error codes the game's runtime library
// expects. The guest export answers from a short table; the I/O completion dispatch uses the
// full one.
#include <cstdint>

#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"

namespace {

struct StatusRow {
  uint32_t status;
  uint32_t errorCode;
};

constexpr uint32_t kUnmappedError = 317;  // ERROR_MR_MID_NOT_FOUND

// The guest export's table.
constexpr StatusRow kShortTable[] = {
    {0x00000000, 0}, {0xC0000008, 6}, {0xC000000D, 87}, {0xC0000017, 8},
    {0xC0000022, 5}, {0xC0000034, 2}, {0xC000003A, 3},
};

// The full table.
constexpr StatusRow kFullTable[] = {
    {0x00000000, 0},   {0x00000103, 997},  {0x80000005, 234}, {0x80000006, 18},   {0xC0000001, 31},
    {0xC0000002, 120}, {0xC0000008, 6},    {0xC000000D, 87},  {0xC000000F, 2},    {0xC0000011, 38},
    {0xC0000017, 8},   {0xC0000021, 1455}, {0xC0000022, 5},   {0xC0000034, 2},    {0xC0000035, 183},
    {0xC000003A, 3},   {0xC000009A, 1450}, {0xC00000BB, 50},  {0xC0000120, 1223},
};

template <size_t N>
bool Find(const StatusRow (&table)[N], uint32_t status, uint32_t* errorCode) {
  for (const StatusRow& row : table) {
    if (row.status == status) {
      *errorCode = row.errorCode;
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t RtlNtStatusToDosError(uint32_t status) {
  uint32_t errorCode = kUnmappedError;
  Find(kShortTable, status, &errorCode);
  return errorCode;
}

uint32_t xbox_StatusToErrorCode(uint32_t status) {
  uint32_t errorCode = kUnmappedError;
  if (!Find(kFullTable, status, &errorCode)) {
    xbox_KernelLog(kKernelLogWarn, "RTL", "RtlNtStatusToDosError: unmapped status 0x%08X", status);
  }
  return errorCode;
}

// RtlNtStatusToDosError (status).
void xbox_BridgeStatusToDosError() {
  kv_bridge::SetResult(RtlNtStatusToDosError(kv_bridge::Argument(0)));
}
