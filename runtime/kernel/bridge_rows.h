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
#define KV_KERNEL_BRIDGE_ROWS_THREADS(ROW)                                        \
  ROW(44, "HalGetInterruptVector", xbox_BridgeGetInterruptVector, 2)              \
  ROW(97, "KeCancelTimer", xbox_BridgeCancelTimer, 1)                             \
  ROW(98, "KeConnectInterrupt", xbox_BridgeConnectInterrupt, 1)                   \
  ROW(99, "xbox_DelayThread", xbox_BridgeDelayThread, 3)                          \
  ROW(100, "KeDisconnectInterrupt", xbox_BridgeDisconnectInterrupt, 1)            \
  ROW(107, "KeInitializeDpc", xbox_BridgeInitializeDpc, 3)                        \
  ROW(109, "KeInitializeInterrupt", xbox_BridgeInitializeInterrupt, 7)            \
  ROW(113, "KeInitializeTimerEx", xbox_BridgeInitializeTimer, 2)                  \
  ROW(119, "KeInsertQueueDpc", xbox_BridgeInsertQueueDpc, 3)                      \
  ROW(129, "xbox_IrqlRaiseToDispatch", xbox_BridgeIrqlRaiseToDispatch, 0)         \
  ROW(137, "xbox_DpcDequeue", xbox_BridgeDpcDequeue, 1)                           \
  ROW(145, "xbox_EventSignal", xbox_BridgeEventSignal, 3)                         \
  ROW(149, "xbox_TimerArm", xbox_BridgeTimerArm, 4)                               \
  ROW(150, "KeSetTimerEx", xbox_BridgeSetTimer, 5)                                \
  ROW(151, "xbox_StallMicroseconds", xbox_BridgeStallMicroseconds, 1)             \
  ROW(153, "xbox_RunSynchronizedWithIsr", xbox_BridgeRunSynchronizedWithIsr, 3)   \
  ROW(159, "xbox_WaitSingle", xbox_BridgeWaitSingle, 5)                           \
  ROW(160, "KfRaiseIrql", xbox_BridgeRaiseIrql, 0)                                \
  ROW(161, "KfLowerIrql", xbox_BridgeLowerIrql, 0)                                \
  ROW(189, "NtCreateEvent", xbox_BridgeCreateEvent, 4)                            \
  ROW(232, "xbox_IoCompletionApcDispatch", xbox_BridgeIoCompletionApcDispatch, 3) \
  ROW(238, "xbox_YieldThread", xbox_BridgeYieldThread, 0)                         \
  ROW(255, "PsCreateSystemThreadEx", xbox_BridgeCreateSystemThread, 10)           \
  ROW(258, "PsTerminateSystemThread", xbox_BridgeTerminateSystemThread, 1)

// Memory services.
#define KV_KERNEL_BRIDGE_ROWS_MEMORY(ROW)                                      \
  ROW(14, "ExAllocatePool", xbox_BridgeAllocatePool, 1)                        \
  ROW(15, "ExAllocatePoolWithTag", xbox_BridgeAllocatePoolWithTag, 2)          \
  ROW(17, "xbox_PoolBlockFree", xbox_BridgePoolBlockFree, 1)                   \
  ROW(23, "xbox_PoolBlockSizeQuery", xbox_BridgePoolBlockSizeQuery, 1)         \
  ROW(165, "MmAllocateContiguousMemory", xbox_BridgeAllocateContiguous, 1)     \
  ROW(166, "MmAllocateContiguousMemoryEx", xbox_BridgeAllocateContiguousEx, 5) \
  ROW(167, "xbox_SystemMemoryAlloc", xbox_BridgeSystemMemoryAlloc, 2)          \
  ROW(168, "MmClaimGpuInstanceMemory", xbox_BridgeClaimGpuInstanceMemory, 2)   \
  ROW(171, "xbox_ContiguousMemoryFree", xbox_BridgeContiguousMemoryFree, 1)    \
  ROW(172, "xbox_SystemMemoryFree", xbox_BridgeSystemMemoryFree, 2)            \
  ROW(173, "xbox_PhysicalAddressOf", xbox_BridgePhysicalAddressOf, 1)          \
  ROW(175, "xbox_BufferPagesLock", xbox_BridgeBufferPagesLock, 3)              \
  ROW(177, "MmMapIoSpace", xbox_BridgeMapIoSpace, 3)                           \
  ROW(180, "xbox_AllocationSizeQuery", xbox_BridgeAllocationSizeQuery, 1)      \
  ROW(181, "xbox_MemoryStatisticsQuery", xbox_BridgeMemoryStatisticsQuery, 1)  \
  ROW(182, "xbox_AddressProtectSet", xbox_BridgeAddressProtectSet, 3)          \
  ROW(184, "NtAllocateVirtualMemory", xbox_BridgeAllocateVirtualMemory, 5)     \
  ROW(199, "NtFreeVirtualMemory", xbox_BridgeFreeVirtualMemory, 3)

// Guest paths, file open and file I/O.
#define KV_KERNEL_BRIDGE_ROWS_FILES(ROW)                                         \
  ROW(66, "xbox_OpenFileWithOptions", xbox_BridgeFileCreate, 10)                 \
  ROW(190, "NtCreateFile", xbox_BridgeFileCreate, 9)                             \
  ROW(195, "xbox_FileDelete", xbox_BridgeFileDelete, 1)                          \
  ROW(196, "NtDeviceIoControlFile", xbox_BridgeDeviceControl, 10)                \
  ROW(198, "xbox_FileFlush", xbox_BridgeFileFlush, 2)                            \
  ROW(200, "NtFsControlFile", xbox_BridgeFsControl, 10)                          \
  ROW(202, "xbox_FileOpen", xbox_BridgeFileOpen, 6)                              \
  ROW(207, "xbox_DirectoryQuery", xbox_BridgeDirectoryQuery, 10)                 \
  ROW(210, "xbox_FileAttributesQuery", xbox_BridgeFileAttributesQuery, 2)        \
  ROW(211, "NtQueryInformationFile", xbox_BridgeQueryInformation, 5)             \
  ROW(215, "xbox_SymbolicLinkQuery", xbox_BridgeSymbolicLinkQuery, 3)            \
  ROW(218, "NtQueryVolumeInformationFile", xbox_BridgeQueryVolumeInformation, 5) \
  ROW(219, "xbox_FileRead", xbox_BridgeFileRead, 8)                              \
  ROW(226, "NtSetInformationFile", xbox_BridgeSetInformation, 5)                 \
  ROW(236, "NtWriteFile", xbox_BridgeFileWrite, 8)

// Video, settings, time and runtime-library exports.
#define KV_KERNEL_BRIDGE_ROWS_OTHER(ROW)                                                 \
  ROW(1, "xbox_GetStoredDisplayAddress", xbox_BridgeGetStoredDisplayAddress, 0)          \
  ROW(2, "AvSendTVEncoderOption", xbox_BridgeSendTvEncoderOption, 4)                     \
  ROW(3, "AvSetDisplayMode", xbox_BridgeSetDisplayMode, 6)                               \
  ROW(4, "xbox_SetStoredDisplayAddress", xbox_BridgeSetStoredDisplayAddress, 1)          \
  ROW(24, "ExQueryNonVolatileSetting", xbox_BridgeQueryNonVolatileSetting, 5)            \
  ROW(46, "HalReadWritePCISpace", xbox_BridgeReadWritePciSpace, 6)                       \
  ROW(47, "HalRegisterShutdownNotification", xbox_BridgeRegisterShutdownNotification, 2) \
  ROW(49, "HalReturnToFirmware", xbox_BridgeReturnToFirmware, 1)                         \
  ROW(126, "guest_ReadTimeStampCounter", xbox_BridgeReadTimeStampCounter, 0)             \
  ROW(127, "xbox_PerformanceFrequencyQuery", xbox_BridgePerformanceFrequency, 0)         \
  ROW(128, "xbox_SystemTimeQuery", xbox_BridgeSystemTimeQuery, 1)                        \
  ROW(279, "xbox_CountedStringEqual", xbox_BridgeCountedStringEqual, 3)                  \
  ROW(289, "xbox_AnsiStringInit", xbox_BridgeAnsiStringInit, 2)                          \
  ROW(301, "RtlNtStatusToDosError", xbox_BridgeStatusToDosError, 1)                      \
  ROW(302, "RtlRaiseException", xbox_BridgeRaiseException, 1)                            \
  ROW(304, "xbox_TimeFromFields", xbox_BridgeTimeFromFields, 2)                          \
  ROW(305, "xbox_TimeToFields", xbox_BridgeTimeToFields, 2)                              \
  ROW(312, "RtlUnwind", xbox_BridgeUnwind, 4)

// Joins the area lists into the one list that fills kBridgeRows, so a new area list must be added
// here or its ordinals get no bridge and xbox_KernelBridgeInit counts them as stubs. Nothing
// separates the rows, so ROW must supply its own separator, as the trailing comma in
// KV_KERNEL_BRIDGE_ROW does. Rows come out area by area, with 294 followed by 44, so look up
// through the index and not by position. If two rows shared an ordinal, the later one would win in
// BuildBridgeIndex. A bridge may recur, as xbox_BridgeCriticalSection does for 277, 291 and 294,
// so ROW may declare it but not define it.
#define KV_KERNEL_BRIDGE_ROWS(ROW)   \
  KV_KERNEL_BRIDGE_ROWS_OBJECTS(ROW) \
  KV_KERNEL_BRIDGE_ROWS_THREADS(ROW) \
  KV_KERNEL_BRIDGE_ROWS_MEMORY(ROW)  \
  KV_KERNEL_BRIDGE_ROWS_FILES(ROW)   \
  KV_KERNEL_BRIDGE_ROWS_OTHER(ROW)
