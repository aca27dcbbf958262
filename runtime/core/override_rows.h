// The rows of the override table: guest addresses whose host replacement takes precedence over
// anything in GuestFunctionTable. guest_OverrideLookup expands this list into a compiled switch,
// one case per row; each replacement is declared in core.h.
//
// One row per guest address: ROW(guestAddress, hostFunction, direct). Several addresses may share
// a replacement; an address appears at most once. A direct row (direct = 1) is one whose
// GuestFunctionTable row must point straight at the same replacement, so that direct calls of
// translated code reach it too (the vector-normalise replacement alone has 102 such call sites);
// guest_CheckDirectRows checks the translated module's table against them.
#pragma once

#define KV_GUEST_OVERRIDE_ROWS(ROW)                     \
  ROW(0x0112B0, guest_OverrideVec3Normalize, 1)         \
  ROW(0x11EA00, guest_OverrideVoiceCompleteCallback, 0) \
  ROW(0x178870, guest_OverrideLuaRealloc, 1)            \
  ROW(0x1DC460, guest_OverrideLuaStringReader, 0)       \
  ROW(0x1DD580, guest_OverrideAt1DD580, 0)              \
  ROW(0x1E26E0, guest_OverrideLuaStringChainRepair, 1)  \
  ROW(0x1E89E0, guest_OverrideLuaPatchCall, 1)          \
  ROW(0x1E91ED, guest_OverrideAt1E91ED, 0)              \
  ROW(0x1F9D70, guest_OverrideSin, 1)                   \
  ROW(0x1F9DA0, guest_OverrideCos, 1)                   \
  ROW(0x1F9DE0, guest_OverrideSinCos, 1)                \
  ROW(0x22B150, guest_OverrideGetHeldValue, 1)          \
  ROW(0x22B178, guest_OverrideSetHeldValue, 1)          \
  ROW(0x22DDA4, guest_OverrideArenaAlloc, 1)            \
  ROW(0x22E51F, guest_OverrideArenaFree, 1)             \
  ROW(0x22E713, guest_OverrideArenaResize, 1)           \
  ROW(0x22F49E, guest_OverrideXGVec3TransformCoord, 1)  \
  ROW(0x22F51C, guest_OverrideXGVec3TransformNormal, 1) \
  ROW(0x22F5A7, guest_OverrideXGMatrixMultiply, 1)      \
  ROW(0x22F6A5, guest_OverrideMatrixTranspose, 1)       \
  ROW(0x22F6F0, guest_OverrideXGMatrixScaling, 0)       \
  ROW(0x22F7C6, guest_OverrideXGMatrixRotationY, 1)     \
  ROW(0x22F9BC, guest_OverrideQuaternionToMatrix, 1)    \
  ROW(0x22FA9E, guest_OverrideQuaternionNormalize, 1)   \
  ROW(0x238C70, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238C9C, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238CC0, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D00, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D08, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D10, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D18, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D20, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D28, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D30, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D43, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D5C, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D64, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D70, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D84, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x238D9C, guest_OverrideBlockCopyTail, 0)         \
  ROW(0x23BE3C, guest_OverrideArenaBlockSize, 1)        \
  ROW(0x2830EC, guest_OverrideVirtualCallTrampoline, 0) \
  ROW(0x2A1810, guest_OverrideAt2A1810, 0)              \
  ROW(0x2A19F0, guest_OverrideAt2A19F0, 0)              \
  ROW(0x2A6713, guest_OverrideStreamScramble, 1)        \
  ROW(0x2A7A8C, guest_OverrideAt2A7A8C, 0)
