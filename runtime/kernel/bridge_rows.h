// The bridged exports: one row per ordinal, ROW(ordinal, export name, bridge, stack arguments).
// The stack arguments are the 32-bit arguments the export takes; its bridge reads none beyond
// them and the dispatcher's argument-bytes table must pop exactly 4 x that many bytes (fastcall
// exports take 0). Each service area keeps its rows in its own list; the bridge functions are
// declared from these lists, so a row is all a new bridge needs besides its body.
#pragma once

// Objects and handles, and the exports that need no effect at all.
#define KV_KERNEL_BRIDGE_ROWS_OBJECTS(ROW)                                    \
  ROW(67, "IoCreateSymbolicLink", xbox_BridgeNoEffect, 2)                     \
  ROW(178, "xbox_ContiguousMemoryPersist", xbox_BridgeNoEffect, 3)            \
  ROW(187, "NtClose", xbox_BridgeNtClose, 1)                                  \
  ROW(188, "xbox_DirectoryObjectCreate", xbox_BridgeDirectoryObjectCreate, 2) \
  ROW(203, "xbox_SymbolicLinkOpen", xbox_BridgeSymbolicLinkOpen, 2)           \
  ROW(246, "xbox_ObjectFromHandle", xbox_BridgeObjectFromHandle, 3)           \
  ROW(250, "xbox_ObjectRelease", xbox_BridgeObjectRelease, 0)                 \
  ROW(277, "xbox_CriticalSectionEnter", xbox_BridgeCriticalSection, 1)        \
  ROW(291, "xbox_CriticalSectionInit", xbox_BridgeCriticalSection, 1)         \
  ROW(294, "xbox_CriticalSectionLeave", xbox_BridgeCriticalSection, 1)

// Threads, events, timers, interrupts and delay.
#define KV_KERNEL_BRIDGE_ROWS_THREADS(ROW)

// Memory services.
#define KV_KERNEL_BRIDGE_ROWS_MEMORY(ROW)

// Guest paths, file open and file I/O.
#define KV_KERNEL_BRIDGE_ROWS_FILES(ROW)                                             \
  ROW(66, "xbox_OpenFileWithOptions", xbox_BridgeFileCreate, 10)                     \
  ROW(190, "NtCreateFile", xbox_BridgeFileCreate, 9)                                 \
  ROW(195, "xbox_FileDelete", xbox_BridgeFileDelete, 1)                              \
  ROW(196, "NtDeviceIoControlFile", xbox_BridgeDeviceControl, 10)                    \
  ROW(198, "xbox_FileFlush", xbox_BridgeFileFlush, 2)                                \
  ROW(200, "NtFsControlFile", xbox_BridgeFsControl, 10)                              \
  ROW(202, "xbox_FileOpen", xbox_BridgeFileOpen, 6)                                  \
  ROW(207, "xbox_DirectoryQuery", xbox_BridgeDirectoryQuery, 10)                     \
  ROW(210, "xbox_FileAttributesQuery", xbox_BridgeFileAttributesQuery, 2)            \
  ROW(211, "NtQueryInformationFile", xbox_BridgeQueryInformation, 5)                 \
  ROW(215, "xbox_SymbolicLinkQuery", xbox_BridgeSymbolicLinkQuery, 3)                \
  ROW(218, "NtQueryVolumeInformationFile", xbox_BridgeQueryVolumeInformation, 5)     \
  ROW(219, "xbox_FileRead", xbox_BridgeFileRead, 8)                                  \
  ROW(226, "NtSetInformationFile", xbox_BridgeSetInformation, 5)                     \
  ROW(236, "NtWriteFile", xbox_BridgeFileWrite, 8)

// Video, settings, time and runtime-library exports.
#define KV_KERNEL_BRIDGE_ROWS_OTHER(ROW)

#define KV_KERNEL_BRIDGE_ROWS(ROW)   \
  KV_KERNEL_BRIDGE_ROWS_OBJECTS(ROW) \
  KV_KERNEL_BRIDGE_ROWS_THREADS(ROW) \
  KV_KERNEL_BRIDGE_ROWS_MEMORY(ROW)  \
  KV_KERNEL_BRIDGE_ROWS_FILES(ROW)   \
  KV_KERNEL_BRIDGE_ROWS_OTHER(ROW)
