// Kernel services: the console kernel's exports behind the thunk slots, guest handles and
// kernel objects, the kernel log. This is the folder's contract with the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ==== Kernel bridge (declared for the image loader) ====

// Records the executable's kernel thunk table for the kernel bridge: address 0 is ignored, a
// count of 0 keeps the previous count, counts above 378 are clamped to 378.
void xbox_RegisterThunkTable(uint32_t guestAddress, uint32_t count);

// ==== Kernel call bridge, handles, kernel log, native export table (bridge section) ====

#include <cstdarg>

// NTSTATUS values the kernel services return.
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
inline constexpr uint32_t kStatusNoMemory = 0xC0000017;
inline constexpr uint32_t kStatusNameNotFound = 0xC0000034;
inline constexpr uint32_t kStatusNameCollision = 0xC0000035;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;

// ---- Kernel thunk slots and the dispatcher ----

inline constexpr uint32_t kKernelThunkBase = 0xFE000000;       // synthetic address of slot 0
inline constexpr uint32_t kKernelThunkSlotCount = 378;         // slots 0..377
inline constexpr uint32_t kKernelThunkRangeLast = 0xFE0005E7;  // last byte of slot 377
inline constexpr uint32_t kKernelDataBlockAddress = 0x87E000;  // guest address of the data block
inline constexpr uint32_t kKernelDataBlockSize = 0x51B;        // bytes the data block occupies

// A kernel bridge: reads its stdcall arguments from the guest stack, leaves the result in EAX.
using KernelBridge = void (*)();

// One row per thunk-table entry of the executable (main thread only).
struct KernelThunkSlots {
  uint32_t thunkTableAddress;                     // 0 = none registered
  uint32_t slotCount;                             // entries to process, at most 378
  uint32_t ordinal[kKernelThunkSlotCount];        // 0 until the rewrite sets it
  KernelBridge bridge[kKernelThunkSlotCount];     // null when the ordinal has no bridge
  uint32_t argumentBytes[kKernelThunkSlotCount];  // stdcall bytes popped after the bridge
  uint8_t warned[kKernelThunkSlotCount];          // "no bridge" warning printed
  int32_t callCount;                              // kernel calls dispatched since start
};
// The current slot that the resolver chooses and the dispatcher reads is the core's
// xbox_KernelCurrentSlot (the thunk-range stage of indirect calls stores it).

extern KernelThunkSlots xbox_ThunkSlots;

// Writes the kernel data block and rewrites every thunk-table import to a synthetic thunk
// address or a data-block address. Once, on the main thread, before the guest entry runs.
void xbox_KernelBridgeInit();
// The kernel call dispatcher: runs the pending guest events, pops the return slot, calls the
// current slot's bridge and pops its argument bytes. Works on guest_Context only.
void xbox_KernelCallDispatch();
// The bridge of an ordinal, or null when it has none.
KernelBridge xbox_BridgeForOrdinal(uint32_t ordinal);
// Stdcall argument bytes the dispatcher pops for an ordinal (0 for ordinals not listed).
uint32_t xbox_ArgumentBytesForOrdinal(uint32_t ordinal);
// Guest address of a data export inside the kernel data block, or 0 when the ordinal is none.
uint32_t xbox_DataExportAddress(uint32_t ordinal);
// True when KESTRION_TRACE_KERNEL_CALLS is set, non-empty and not "0" (read once).
bool xbox_TraceKernelCallsEnabled();

// One bridged export: its bridge and the number of 32-bit stack arguments the export takes
// (the bridge reads no argument beyond them; fastcall exports take 0).
struct KernelBridgeRow {
  uint32_t ordinal;
  const char* name;
  KernelBridge bridge;
  uint32_t stackArguments;
};
// Every bridged export, one row per ordinal; *count receives the number of rows.
const KernelBridgeRow* xbox_BridgeRows(uint32_t* count);

// ---- Kernel handles ----

inline constexpr uint32_t kKernelHandleBase = 0x48000000;    // table handle = base | index
inline constexpr uint32_t kKernelHandleSlots = 16383;        // indexes 1..16,383
inline constexpr uint32_t kSystemThreadHandle = 0xBEEF0001;  // every inline system thread
inline constexpr uint32_t kDirectoryObjectHandle = 0xBEEF0010;
inline constexpr uint32_t kSymbolicLinkHandle = 0xDEAD0001;

// Host objects (files, folders, events) named by 32-bit guest handles (main thread only).
struct KernelHandleTable {
  void* objects[kKernelHandleSlots];  // slot k is handle base | (k + 1); null = free
};

// Gives the host object a guest handle and writes it to the u32 at guestHandleAddress; an
// object that already has a slot keeps its handle. Returns 0; 0xC0000008 for a null or
// all-ones object (0 written); 0xC000000D for a handle address outside guest memory and
// 0xC000009A for a full table, both with the object closed, so a failed insert never leaks it.
uint32_t xbox_HandleInsert(uint32_t guestHandleAddress, void* hostObject);
// The host object of a live table handle; null for every other value (fixed handles included).
void* xbox_HandleGet(uint32_t handle);
// Object of a table handle into *hostObject: 0, or 0xC0000008 for anything that is not a live
// table handle (so a guest value never reaches a host API as a raw host handle).
uint32_t xbox_HandleLookup(uint32_t handle, void** hostObject);
// True for the handles the system does not model (system thread, directory, symbolic link).
bool xbox_IsFixedHandle(uint32_t handle);
// The guest handle of the save folder whose close is traced (0 = none); set by the file open.
extern uint32_t xbox_TracedSaveFolderHandle;
// Empties the handle table without closing anything (tests and start-up).
void xbox_HandleTableReset();

// The host close of a table handle's object: 0, or 0xC0000008 when it could not be closed.
// Provided by the file services (they end listings and caches of the object first).
uint32_t xbox_HostClose(void* hostObject);

// Closes a guest handle (the host object of a table handle is closed; fixed handles and 0 are
// accepted and change nothing); 0xC0000008 for any other value. Returns the NTSTATUS.
uint32_t NtClose(uint32_t handle);

// ---- Kernel log and kernel layer start ----

enum KernelLogLevel : int {
  kKernelLogError = 0,
  kKernelLogWarn = 1,
  kKernelLogInfo = 2,
  kKernelLogDebug = 3,
  kKernelLogTrace = 4,
};

#if defined(__GNUC__)
#define KV_KERNEL_LOG_FORMAT __attribute__((format(printf, 3, 4)))
#else
#define KV_KERNEL_LOG_FORMAT
#endif

// Switches the kernel log on or off (before xbox_KernelInit); returns the stored value.
bool xbox_SetKernelLogging(bool on);
// True while the kernel log is switched on.
bool xbox_KernelLoggingEnabled();
// The current threshold (0 ERROR .. 4 TRACE).
int xbox_KernelLogLevel();
// One line "[time] LEVEL [CATEGORY] message" to xbox_kernel.log (or standard error before the
// file exists); nothing when logging is off or the level is above the threshold. Any thread.
void xbox_KernelLog(int level, const char* category, const char* format, ...) KV_KERNEL_LOG_FORMAT;
// The same with an argument list.
void xbox_KernelLogV(int level, const char* category, const char* format, va_list arguments);
// Outside text made safe for a line of a log or a message, the way the kernel log shows it:
// control characters (below 0x20, and 0x7F) become \xNN, so the text cannot end the line or
// forge another.
std::string xbox_LogSafeText(std::string_view text);
// Starts the kernel layer: lock, log file, XBOX_LOG_LEVEL, the native export table. Once.
void xbox_KernelInit();
// Ends it: last line, file closed, lock removed, native export table cleared.
void xbox_KernelShutdown();
// What an unresolved native export does: one ERROR line.
void xbox_UnresolvedThunk();

// ---- Native export table ----

inline constexpr uint32_t kNativeExportPositions = 378;

// One native export: a host implementation (or a host record for data exports).
struct NativeExportRow {
  uint32_t ordinal;
  const char* name;
  const void* implementation;  // null while no host implementation exists
};
// The rows of the native export table in position order; *count receives their number.
const NativeExportRow* xbox_NativeExportRows(uint32_t* count);
// The host implementation or record of an ordinal, or null when it has none.
const void* xbox_NativeExportFor(uint32_t ordinal);
// What xbox_KernelInit stored at a position (null outside the filled table or after shutdown).
const void* xbox_NativeExportAt(uint32_t position);
// Counts of the last table fill: listed positions with and without an implementation.
void xbox_NativeExportCounts(uint32_t* resolved, uint32_t* unresolved);

// Host form of a narrow counted string.
struct XboxAnsiString {
  uint16_t length;
  uint16_t maximumLength;
  char* buffer;
};
// Host form of an I/O status block.
struct XboxIoStatusBlock {
  uint32_t status;
  uint32_t information;
};
static_assert(sizeof(XboxIoStatusBlock) == 8, "status block is two u32");

// A device object made by IoCreateDevice, followed by its extension.
struct XboxDeviceObject {
  uint32_t type;
  uint32_t size;    // 24 + extension size
  void* extension;  // null for extension size 0
  void* driverObject;
};
static_assert(sizeof(XboxDeviceObject) == 24, "device object header is 24 bytes");

// Object and I/O manager services of the native table (host pointers throughout).
uint32_t ObReferenceObjectByName(const XboxAnsiString* name, uint32_t attributes, void* objectType,
                                 void* parseContext, void** object);
void* xbox_BuildDeviceControlPacket(uint32_t controlCode, void* device, void* input,
                                    uint32_t inputLength, void* output, uint32_t outputLength,
                                    uint8_t internal, void* event, XboxIoStatusBlock* status);
void* IoBuildSynchronousFsdRequest(uint32_t majorFunction, void* device, void* buffer,
                                   uint32_t length, int64_t* offset, void* event,
                                   XboxIoStatusBlock* status);
uint32_t IoCreateDevice(void* driverObject, uint32_t extensionSize, const XboxAnsiString* name,
                        uint32_t type, uint8_t exclusive, XboxDeviceObject** device);
void IoDeleteDevice(XboxDeviceObject* device);
uint32_t IoCreateSymbolicLink(const XboxAnsiString* link, const XboxAnsiString* target);
uint32_t IoDeleteSymbolicLink(const XboxAnsiString* link);
// Target of a symbolic link made by IoCreateSymbolicLink, or null (exact name comparison).
const char* xbox_SymbolicLinkTarget(const char* name);
// Empties the symbolic-link table (tests).
void xbox_SymbolicLinkTableReset();
void xbox_IoPacketInit(void* packet, uint16_t packetSize, uint8_t stackSize);
uint32_t xbox_IoPacketReject(void* device, void* packet);
uint32_t IoSetIoCompletion(void* completion, void* key, void* apcContext, uint32_t status,
                           uint32_t information);
uint32_t IoSynchronousDeviceIoControlRequest(uint32_t controlCode, void* device, void* input,
                                             uint32_t inputLength, void* output,
                                             uint32_t outputLength, uint32_t* returnedLength,
                                             uint8_t internal);
uint32_t IoSynchronousFsdRequest(uint32_t majorFunction, void* device, void* buffer,
                                 uint32_t length, int64_t* offset);
uint32_t IofCallDriver(void* device, void* packet);

// Bounded formatting of the native table: never writes past `count` bytes, always terminates
// when count > 0; -1 on error or when the text did not fit.
int xbox_FormatBounded(char* buffer, size_t count, const char* format, ...);
int xbox_FormatBoundedVa(char* buffer, size_t count, const char* format, va_list arguments);

// ---- Xc cryptography ----

// SHA-1 (FIPS 180-1) context, 92 bytes.
struct XcSha1Context {
  uint32_t state[5];
  uint32_t bitCountLow;
  uint32_t bitCountHigh;
  uint8_t block[64];
};
static_assert(sizeof(XcSha1Context) == 92, "SHA-1 context is 92 bytes");

// RC4 state, 258 bytes.
struct XcRc4State {
  uint8_t permutation[256];
  uint8_t i;
  uint8_t j;
};
static_assert(sizeof(XcRc4State) == 258, "RC4 state is 258 bytes");

// Starts a SHA-1 context (null is ignored).
void xbox_Sha1Init(XcSha1Context* context);
// Adds bytes (null context, null data or length 0 do nothing).
void xbox_Sha1Update(XcSha1Context* context, const uint8_t* data, uint32_t length);
// Pads and writes the 20-byte digest (null context or digest do nothing).
void xbox_Sha1Final(XcSha1Context* context, uint8_t* digest);
// RC4 key schedule (null state or key, or length 0, do nothing); i and j start at 0.
void xbox_Rc4Schedule(XcRc4State* state, uint32_t keyLength, const uint8_t* key);
// XORs the RC4 keystream into the buffer in place.
void xbox_Rc4Apply(XcRc4State* state, uint32_t length, uint8_t* data);
// HMAC-SHA1 (RFC 2104) of data1 followed by data2; a null key or digest does nothing.
void xbox_HmacSha1(const uint8_t* key, uint32_t keyLength, const uint8_t* data1, uint32_t length1,
                   const uint8_t* data2, uint32_t length2, uint8_t* digest);
// Public-key services without key material: they log and answer 0.
uint32_t XcPKEncPublic(const uint8_t* publicKey, const uint8_t* input, uint8_t* output);
uint32_t XcPKDecPrivate(const uint8_t* privateKey, const uint8_t* input, uint8_t* output);
uint32_t XcModExp(uint32_t* result, const uint32_t* base, const uint32_t* exponent,
                  const uint32_t* modulus, uint32_t words);
// Length of a public key: 0 (no key exists).
uint32_t xbox_PublicKeyLength(const uint8_t* publicKey);
// PKCS#1 signature check: 0 (invalid), since nothing can be verified without key material.
uint32_t xbox_Pkcs1SignatureCheck(const uint8_t* signature, const uint8_t* publicKey,
                                  const uint8_t* digest);

// ==== Threads, synchronisation, delay, memory services, other exports (threads section) ====

struct XboxObjectAttributes;  // host form of object attributes (file section)

inline constexpr uint32_t kStatusAlerted = 0x00000101;
inline constexpr uint32_t kStatusTimeout = 0x00000102;
inline constexpr uint32_t kStatusAbandoned = 0x00000080;
inline constexpr uint32_t kStatusZeroSizeRequest = 0xC0000045;
inline constexpr uint32_t kStatusMutantNotOwned = 0xC0000046;

// ---- Delay and the host service callback ----

// The host service callback: runs before and after every sleep slice of the delay service.
using XboxDelayServiceCallback = void (*)();
// Registers the host service callback (null: none); start-up registers the main window's tick.
void xbox_SetDelayServiceCallback(XboxDelayServiceCallback callback);

// The clock and the sleep of the delay service: monotonic milliseconds (fractional), the system
// time in 100 ns units since 1601, and a sleep that answers true when a host APC ended it.
struct XboxDelayClock {
  double (*nowMs)();
  int64_t (*systemTime)();
  bool (*sleepMs)(uint32_t milliseconds, bool alertable);
};
// Installs a delay clock (null restores the host's: performance counter, system time, SleepEx).
void xbox_SetDelayClock(const XboxDelayClock* clock);

// Delay by a kernel interval (negative relative, positive absolute system time, 0 = 1 ms):
// 0xC000000D for a null interval, 0 at once for an absolute time already past, else the
// result of xbox_DelayWithHostService.
uint32_t xbox_DelayThread(bool alertable, const int64_t* interval);
// Sleeps `milliseconds` in slices of at most 16 ms with the host service callback before and
// after each slice (at least once for 0 ms); 0, or 0x101 when an alertable sleep ran a host APC.
uint32_t xbox_DelayWithHostService(uint32_t milliseconds, bool alertable);

// ---- Orderly end of the process ----

// What runs before the process ends, in slot order: the audio thread is stopped and joined
// first, then the kernel tick thread (the order of the runtime's own shutdown).
enum XboxExitStopSlot : uint32_t {
  kExitStopAudioThread = 0,
  kExitStopTickThread = 1,
  kExitStopSlots = 2,
};
// A step that stops one host thread and waits for it; `context` is what its owner registered.
using XboxExitStop = void (*)(void* context);
// Registers (or, with null, clears) the stop of one slot; false for a slot out of range.
bool xbox_RegisterExitStop(uint32_t slot, XboxExitStop stop, void* context);
// Runs each registered stop once, in slot order (later calls run nothing again).
void xbox_RunExitStops();
// Ends the process with the exit code after the registered stops; the exit handlers run.
[[noreturn]] void xbox_OrderlyExit(uint32_t exitCode);

// ---- Video, settings and time ----

// Sets the widescreen flag (window creation and the presentation options) and returns it.
bool xbox_SetWidescreen(bool enabled);
// AV pack: 4 under VOVODEDUV_VIDEO_HDTV (non-empty, not "0"), else 1.
uint32_t xbox_AvPack();
// Video flags: 0x10000 for widescreen (flag, else VOVODEDUV_VIDEO_WIDESCREEN), 0xA0000 for HDTV.
uint32_t xbox_VideoFlags();
// The host's time-zone bias in minutes, daylight or standard bias included; 0 when unknown.
int32_t xbox_TimeZoneBias();
// Answers one encoder option into *result (when given); always 0.
uint32_t AvSendTVEncoderOption(void* registerBase, uint32_t option, uint32_t parameter,
                               uint32_t* result);
// The last display mode given to AvSetDisplayMode.
uint32_t xbox_DisplayMode();

// A non-volatile setting into a host buffer: 0, 0xC000000D for a null value, 0xC0000023 when
// a fixed-size block does not fit (its type and result length are written all the same).
uint32_t ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* value,
                                   uint32_t valueLength, uint32_t* resultLength);

// The guest time-stamp counter: the host performance counter scaled to 733,333,333 Hz (0 when
// the host has none). Also called by translated code for the guest's rdtsc.
uint64_t guest_ReadTimeStampCounter();
inline constexpr uint64_t kGuestTimeStampFrequency = 733333333;
// Host system time in 100 ns units since 1601.
int64_t xbox_SystemTime();

// Calendar fields of the kernel's time conversions.
struct XboxTimeFields {
  uint16_t year, month, day, hour, minute, second, milliseconds, weekday;
};
static_assert(sizeof(XboxTimeFields) == 16, "time fields are eight u16");
// Fields to a time (the weekday is ignored); false for invalid fields or a null argument.
bool xbox_TimeFromFields(const XboxTimeFields* fields, int64_t* time);
// A time to fields; 16 zero bytes for an invalid time; nothing for a null argument.
void xbox_TimeToFields(const int64_t* time, XboxTimeFields* fields);

// ---- Runtime library ----

// Status to error code, the short table of the guest export (317 for anything else).
uint32_t RtlNtStatusToDosError(uint32_t status);
// Status to error code, the full table (317 and a WARN line for anything else).
uint32_t xbox_StatusToErrorCode(uint32_t status);

// ---- Thread, timer, interrupt and settings state ----

// Number of PsCreateSystemThreadEx calls so far.
uint32_t xbox_SystemThreadCount();
// Returns the thread, interrupt-vector, video and runtime-library values of the kernel
// services to their start values (start-up and tests); queues and tables are the core's.
void xbox_ResetKernelServices();

// ---- Memory services ----

// The memory statistics record of the guest export (nine u32).
struct XboxMemoryStatistics {
  uint32_t length;          // 36
  uint32_t totalPages;      // 0x4000
  uint32_t availablePages;  // host pages when at most 0x4000, else 0x2000
  uint32_t reserved[6];
};
static_assert(sizeof(XboxMemoryStatistics) == 36, "memory statistics are nine u32");
// Fills the record: 0, 0xC000000D for null, 0xC0000001 when the host status cannot be read.
uint32_t xbox_MemoryStatisticsQuery(XboxMemoryStatistics* statistics);
// The host page protection of an Xbox protection value (by its low byte; read-write otherwise).
uint32_t xbox_HostProtection(uint32_t xboxProtection);
// The host protection the protection service gives guest RAM: no-access, read-only or
// read-write, never executable.
uint32_t xbox_GuestRamProtection(uint32_t xboxProtection);

// ---- Native export table: host threads, synchronisation, timers, interrupts ----
// Host implementations entered only from the native export table; host handles and pointers.

// A system routine of a host thread: called with start context 1 and start context 2.
using XboxSystemRoutine = void (*)(void* startContext1, void* startContext2);
// A host thread running the routine: 0, 0xC000000D for a null handle pointer or routine,
// 0xC0000017 without memory, 0xC000009A when the thread cannot be created.
uint32_t PsCreateSystemThreadEx(void** threadHandle, uint32_t extensionSize, uint32_t stackSize,
                                uint32_t tlsSize, uint32_t* threadId, void* startContext1,
                                void* startContext2, uint8_t createSuspended,
                                uint8_t debuggerThread, XboxSystemRoutine routine);
// Ends the calling host thread with the status.
[[noreturn]] void PsTerminateSystemThread(uint32_t status);
// Queues an empty host APC to the thread: 0, or 0xC0000001.
uint32_t KeAlertThread(void* thread);
// The thread's priority as the console reports it (1, 2, 15, -15, -2, -1 or 0).
int32_t xbox_ThreadBasePriorityQuery(void* thread);
// Sets the host priority for a console increment; returns the previous reported priority.
int32_t KeSetBasePriorityThread(void* thread, int32_t increment);
// Host handle duplicate, resume and suspend: 0, or 0xC0000001.
uint32_t NtDuplicateObject(void* sourceHandle, void** targetHandle, uint32_t options);
uint32_t NtResumeThread(void* thread, uint32_t* previousSuspendCount);
uint32_t NtSuspendThread(void* thread, uint32_t* previousSuspendCount);

// A host event (type 0 notification, 1 synchronization): 0, 0xC000000D for a null handle
// pointer, 0xC000009A when it cannot be created. The bridge puts it behind a kernel handle.
uint32_t NtCreateEvent(void** eventHandle, const XboxObjectAttributes* attributes,
                       uint32_t eventType, uint8_t initialState);
// Host event set and reset: 0, or 0xC0000008.
uint32_t xbox_EventSignal(void* event, int32_t increment, uint8_t wait);
uint32_t NtSetEvent(void* event, int32_t* previousState);
uint32_t NtClearEvent(void* event);
// Host mutex and semaphore: 0; creation failures 0xC000009A; releasing a mutex the thread does
// not own 0xC0000046; other failures 0xC0000008.
uint32_t NtCreateMutant(void** mutantHandle, const XboxObjectAttributes* attributes,
                        uint8_t initialOwner);
uint32_t NtCreateSemaphore(void** semaphoreHandle, const XboxObjectAttributes* attributes,
                           int32_t initialCount, int32_t maximumCount);
uint32_t NtReleaseMutant(void* mutant, int32_t* previousCount);
uint32_t NtReleaseSemaphore(void* semaphore, int32_t releaseCount, int32_t* previousCount);
// Host waits (timeout: null infinite, 0, negative relative, positive absolute; wait type 0 =
// all): the index of the signalled handle, 0x80 abandoned, 0x101 host APC, 0x102 timeout, else
// 0xC0000001.
uint32_t xbox_WaitMultiple(uint32_t count, void* const* objects, uint32_t waitType,
                           uint32_t waitReason, uint32_t waitMode, uint8_t alertable,
                           const int64_t* timeout, void* waitBlocks);
uint32_t xbox_WaitSingle(void* object, uint32_t waitReason, uint32_t waitMode, uint8_t alertable,
                         const int64_t* timeout);
uint32_t xbox_HandleWait(void* handle, uint8_t alertable, const int64_t* timeout);
uint32_t xbox_HandleWaitAlertable(void* handle, uint32_t waitMode, uint8_t alertable,
                                  const int64_t* timeout);
uint32_t xbox_HandlesWaitMultiple(uint32_t count, void* const* handles, uint32_t waitType,
                                  uint32_t waitMode, uint8_t alertable, const int64_t* timeout);
// The object of a host handle: 0xC000000D for a null result pointer, 0xC0000008 (null object)
// for a null or all-ones handle, else the handle itself and 0.
uint32_t xbox_ObjectFromHandle(void* handle, void* objectType, void** object);

// A host DPC: its routine runs on the host thread pool with the DPC, context and arguments.
struct XboxHostDpc;
using XboxHostDpcRoutine = void (*)(XboxHostDpc* dpc, void* context, void* argument1,
                                    void* argument2);
struct XboxHostDpc {
  XboxHostDpcRoutine routine;
  void* context;
  void* argument1;
  void* argument2;
};
// A host timer record: a timer of the shared host timer queue and its event.
struct XboxHostTimer {
  void* hostTimer;  // null while not set
  void* event;      // manual reset for type 0, auto reset for type 1
  XboxHostDpc* dpc;
  uint8_t inserted;
  int32_t period;  // ms, 0 = one-shot
};
// Prepares a record (its event made for the type); a record that was set is stopped first.
void KeInitializeTimerEx(XboxHostTimer* timer, uint32_t type);
// Sets (or replaces) the host timer: due < 0 relative, else absolute, in 100 ns units; the
// callback sets the event and runs the DPC. Returns whether it was inserted before.
uint8_t KeSetTimerEx(XboxHostTimer* timer, int64_t dueTime, int32_t periodMs, XboxHostDpc* dpc);
uint8_t xbox_TimerArm(XboxHostTimer* timer, int64_t dueTime, XboxHostDpc* dpc);
// Stops the host timer (waiting for a running callback); returns whether it was inserted.
uint8_t KeCancelTimer(XboxHostTimer* timer);
void KeInitializeDpc(XboxHostDpc* dpc, XboxHostDpcRoutine routine, void* context);
// Submits the routine to the thread pool (or runs it at once when that fails); false for a
// null DPC or routine.
uint8_t KeInsertQueueDpc(XboxHostDpc* dpc, void* argument1, void* argument2);

// A host interrupt record.
using XboxHostServiceRoutine = uint8_t (*)(void* interrupt, void* context);
using XboxHostSynchronizeRoutine = uint8_t (*)(void* context);
struct XboxHostInterrupt {
  XboxHostServiceRoutine routine;
  void* context;
  uint8_t irql;
  uint8_t connected;
};
void KeInitializeInterrupt(XboxHostInterrupt* interrupt, XboxHostServiceRoutine routine,
                           void* context, uint32_t vector, uint8_t irql, uint32_t mode,
                           uint8_t share);
// Connect: true (false for null). Disconnect: the previous connected value.
uint8_t KeConnectInterrupt(XboxHostInterrupt* interrupt);
uint8_t KeDisconnectInterrupt(XboxHostInterrupt* interrupt);
// Calls the routine with the context directly; its result (0 without routine).
uint8_t xbox_RunSynchronizedWithIsr(XboxHostInterrupt* interrupt,
                                    XboxHostSynchronizeRoutine routine, void* context);

// ---- Native export table: host memory ----

void* ExAllocatePool(uint32_t size);  // zeroed, from the host process heap; null on failure
void* ExAllocatePoolWithTag(uint32_t size, uint32_t tag);
void xbox_PoolBlockFree(void* block);
uint32_t xbox_PoolBlockSizeQuery(void* block);    // 0 for null
void* MmAllocateContiguousMemory(uint32_t size);  // host pages, read-write
// An aligned zeroed block for a power-of-two alignment, else host pages.
void* MmAllocateContiguousMemoryEx(uint32_t size, uint64_t lowest, uint64_t highest,
                                   uint32_t alignment, uint32_t protection);
void xbox_ContiguousMemoryFree(void* block);  // host pages or an aligned block
void* xbox_SystemMemoryAlloc(uint32_t size, uint32_t protection);
uint32_t xbox_SystemMemoryFree(void* block, uint32_t size);        // the pages freed
void* MmCreateKernelStack(uint32_t size, uint8_t debuggerThread);  // the end of the stack
void MmDeleteKernelStack(void* stackBase, void* stackLimit);
uint64_t xbox_PhysicalAddressOf(const void* address);  // identity
void* MmMapIoSpace(uint64_t physicalAddress, uint32_t size, uint32_t protection);
void MmUnmapIoSpace(void* base, uint32_t size);
uint32_t MmQueryAddressProtect(const void* address);     // the host protection, 0 unknown
uint32_t xbox_AllocationSizeQuery(const void* address);  // the host region size
uint32_t xbox_AddressProtectSet(void* address, uint32_t size, uint32_t protection);
// Host allocation at the given base: 0, or 0xC0000017 (WARN "MEM").
uint32_t NtAllocateVirtualMemory(void** base, uint32_t zeroBits, size_t* size,
                                 uint32_t allocationType, uint32_t protection);
// Host free: 0, or 0xC0000001 (WARN "MEM"); a release clears *base.
uint32_t NtFreeVirtualMemory(void** base, size_t* size, uint32_t freeType);
// Copies up to 48 bytes of the host region description; 0xC000000D when there is none.
uint32_t NtQueryVirtualMemory(const void* base, void* information);

// ---- Native export table: video, settings, time, runtime library ----

uint32_t AvSetDisplayMode(void* registerBase, uint32_t step, uint32_t mode, uint32_t format,
                          uint32_t pitch, uint32_t frameBuffer);
// Reads fill the buffer with zeros; writes are dropped. Always 0.
uint32_t HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t registerNumber, void* buffer,
                              uint32_t length, uint8_t write);
uint32_t HalRegisterShutdownNotification(void* registration, uint8_t doRegister);
uint32_t ExSaveNonVolatileSetting(uint32_t index, uint32_t type, const void* value,
                                  uint32_t valueLength);  // logged, never saved; 0
// SMBus answers of the console's controller and sensors: 0, 0xC000000D for a null result.
uint32_t HalReadSMBusValue(uint8_t slave, uint8_t command, uint8_t readWord, uint32_t* result);
uint32_t HalWriteSMBusValue(uint8_t slave, uint8_t command, uint8_t writeWord, uint32_t value);
uint32_t xbox_ReadDiscTrayState(uint32_t* state, uint32_t* count);  // 16 and 0
uint64_t xbox_InterruptTimeQuery();  // host tick count in ms x 10,000
// Writes the current time as the previous time when asked; the host clock is never set.
uint32_t NtSetSystemTime(const int64_t* newTime, int64_t* previousTime);

// Narrow counted strings: equal lengths and bytes (ASCII case ignored when asked).
bool xbox_CountedStringEqual(const XboxAnsiString* first, const XboxAnsiString* second,
                             bool caseInsensitive);
// Length of the text (0xFFFE at most), maximum length + 1; all zero for a null text.
void xbox_AnsiStringInit(XboxAnsiString* string, const char* text);
// Host form of a UTF-16 counted string (lengths in bytes).
struct XboxUnicodeString {
  uint16_t length;
  uint16_t maximumLength;
  wchar_t* buffer;
};
void xbox_UnicodeStringInit(XboxUnicodeString* string, const wchar_t* text);
// Conversions in the host ANSI code page, allocating the destination from the host heap when
// asked: 0, 0x80000005 when a given destination is too small.
uint32_t xbox_AnsiToUnicodeString(XboxUnicodeString* destination, const XboxAnsiString* source,
                                  uint8_t allocate);
uint32_t xbox_UnicodeToAnsiString(XboxAnsiString* destination, const XboxUnicodeString* source,
                                  uint8_t allocate);
// Leading bytes, in whole 4-byte words, that equal the pattern.
size_t xbox_CompareMemoryWord(const void* source, size_t length, uint32_t pattern);
// Host form of an executable section header, with its reference count at +40.
struct XboxSectionHeader {
  uint32_t flags;
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawAddress;
  uint32_t rawSize;
  uint32_t reserved;
  const char* name;
  void* headReference;
  int32_t referenceCount;
};
static_assert(offsetof(XboxSectionHeader, referenceCount) == 40, "reference count at +40");
// Raise / lower the section's reference count atomically: 0, 0xC000000D for null.
uint32_t XeLoadSection(XboxSectionHeader* section);
uint32_t XeUnloadSection(XboxSectionHeader* section);
// One ERROR "RTL" line with "?" for missing parts.
void RtlRip(const char* api, const char* expression, const char* message);
// WARN "HAL"; breaks into a host debugger when one is attached.
void xbox_DebugBreakPoint();
void xbox_DebugPrintf();  // WARN "HAL" only
// Host form of an exception record.
struct XboxExceptionRecord {
  uint32_t code;
  uint32_t flags;
  XboxExceptionRecord* next;
  void* address;
  uint32_t numberParameters;
  uintptr_t information[15];
};
// Raises a host exception with the record's code, flags and parameters (null: nothing).
void xbox_RaiseHostException(const XboxExceptionRecord* record);
// The host unwind.
void xbox_HostUnwind(void* targetFrame, void* targetIp, void* exceptionRecord, void* returnValue);

// Ends the process with 0 / with the bug-check code, through the orderly exit.
[[noreturn]] void HalInitiateShutdown();
[[noreturn]] void KeBugCheck(uint32_t code);
[[noreturn]] void KeBugCheckEx(uint32_t code, void* parameter1, void* parameter2, void* parameter3,
                               void* parameter4);

// ==== Guest file system: paths, file open, mod overlay, file I/O (file section) ====

// ---- Path roots and guest path translation ----

inline constexpr uint32_t kStatusPathNotFound = 0xC000003A;
inline constexpr uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr uint32_t kStatusNotImplemented = 0xC0000002;
inline constexpr uint32_t kStatusEndOfFile = 0xC0000011;
inline constexpr uint32_t kStatusInfoLengthMismatch = 0xC0000004;
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr uint32_t kStatusBufferOverflow = 0x80000005;
inline constexpr uint32_t kStatusNoMoreFiles = 0x80000006;
inline constexpr uint32_t kStatusNotSupported = 0xC00000BB;
// A guest buffer on pages the guest made read-only or no-access.
inline constexpr uint32_t kStatusAccessViolation = 0xC0000005;

// Host paths of the file layer hold at most this many characters with the terminator.
inline constexpr uint32_t kHostPathCapacity = 260;

// Sets the game root, the save root (created) and partition0.bin (created, at least 2,560
// bytes); null roots take fixed folders under the working folder / local application data.
// Start-up calls it once; the first translation calls it with two nulls when nobody did.
void xbox_InitPathRoots(const char* gameRoot, const char* saveRoot);
// Forgets the roots so that the next xbox_InitPathRoots sets them again (tests).
void xbox_ResetPathRoots();
// The game root, the save root and the partition0.bin path (empty before the roots are set).
const wchar_t* xbox_GameRoot();
const wchar_t* xbox_SaveRoot();
const wchar_t* xbox_PartitionZeroPath();
// Writes the host path of an Xbox path. False, with an empty host path when there is room, for
// a null path or buffer, a zero capacity, a path that matches no prefix row, a rest that is not
// a safe relative path, a result that does not fit, or a directory link below the root.
bool xbox_TranslatePath(const char* xboxPath, wchar_t* hostPath, uint32_t capacity);
// True for \Device\Harddisk0\Partition3..5 (final backslash optional, any case) when its
// folder (created by the translation) is a plain folder holding nothing but "." and "..".
bool xbox_IsEmptyCachePartition(const char* xboxPath);

// ---- Mod overlay ----

// Loads the overlay index named by KESTRION_MOD_OVERLAY. True when the variable is unset or
// empty or the index was loaded; false (nothing active) for a name of 260 or more characters,
// a second load, a missing or invalid index, or a missing KESTRION_MOD_CACHE.
bool xbox_LoadModOverlay();
// Frees the overlay so that a test can load another one.
void xbox_UnloadModOverlay();
// True while an overlay is active.
bool xbox_OverlayActive();
// The mod-cache folder of the active overlay, or null.
const wchar_t* xbox_OverlayModCacheFolder();
// False without an overlay. Otherwise true with the host path of a game-relative path: the
// entry's replacement, else the path under the namespace folder; empty for an unsafe path or
// a result that does not fit.
bool xbox_OverlayLookup(const wchar_t* relative, wchar_t* hostPath, uint32_t capacity);
// True when the host path lies in the namespace folder or is an entry's replacement file.
bool xbox_IsOverlayProtectedPath(const wchar_t* hostPath);
// True for a relative path with no root, no ':' or '/', no empty, "." or ".." component, no
// device name and no component ending in '.' or ' '; one trailing backslash is allowed.
bool xbox_IsSafeRelativePath(const wchar_t* relative);

// One host directory entry as the listing reads it.
struct XboxDirectoryEntry {
  uint32_t attributes;
  uint64_t creationTime;  // 100 ns units since 1601
  uint64_t lastAccessTime;
  uint64_t lastWriteTime;
  uint64_t size;
  wchar_t name[kHostPathCapacity];
};
// For a file entry listed in the namespace folder: the replacement's attributes (read-only
// added), times and size. Changes nothing without an overlay or for folders.
void xbox_ApplyOverlayAttributes(void* hostFolder, XboxDirectoryEntry* entry);

// ---- File open, close and delete ----

// Host form of object attributes.
struct XboxObjectAttributes {
  void* rootDirectory;
  const XboxAnsiString* objectName;
  uint32_t attributes;
};

// Opens or creates the file or folder of an Xbox path; *handle receives the host handle.
// 0xC000000D for null pointers, 0xC000003A for a missing, too long or untranslatable name,
// 0xC0000022 for writing, creating or deleting on a read-only row or an overlay file, else the
// host result mapped to a status. Status block {status, 2 created / 1 opened} on success.
uint32_t NtCreateFile(void** handle, uint32_t access, const XboxObjectAttributes* attributes,
                      XboxIoStatusBlock* status, const int64_t* allocationSize,
                      uint32_t fileAttributes, uint32_t share, uint32_t disposition,
                      uint32_t options);
// Deletes the file, or the empty folder, of an Xbox path: 0, 0xC000003A for a missing or
// untranslatable name, 0xC0000022 on a read-only row or an overlay file, 0xC0000034 otherwise.
uint32_t xbox_FileDelete(const XboxObjectAttributes* attributes);

// The host call that closes a file or folder handle: true when it was closed. Tests swap it to
// record closes; null restores CloseHandle.
using XboxHostHandleCloser = bool (*)(void* hostHandle);
void xbox_SetHostHandleCloser(XboxHostHandleCloser closer);

// ---- File I/O and information ----

// Save-file observers: after every successful write with a known offset, and after every
// successful close (with the closed handle value). Either may be null.
using XboxSaveWriteObserver = void (*)(void* file, int64_t offset, const void* data,
                                       uint32_t bytes);
using XboxSaveCloseObserver = void (*)(void* file);
void xbox_SetSaveFileCallbacks(XboxSaveWriteObserver writeObserver,
                               XboxSaveCloseObserver closeObserver);

// Counters of the file reads: host reads made, bytes they returned, reads the cache served.
struct XboxFileReadCounters {
  uint64_t hostReads;
  uint64_t hostBytes;
  uint64_t cacheServed;
};
XboxFileReadCounters xbox_FileReadCounters();
void xbox_ResetFileReadCounters();
// True while the host file has a recent-read cache entry.
bool xbox_ReadCacheFind(void* file);

// Guest records of the information classes (little-endian, times in 100 ns since 1601).
struct XboxBasicInformation {
  uint64_t creationTime, lastAccessTime, lastWriteTime, changeTime;
  uint32_t attributes;
  uint32_t reserved;
};
static_assert(sizeof(XboxBasicInformation) == 40, "basic information is 40 bytes");
#pragma pack(push, 4)
struct XboxStandardInformation {
  uint64_t allocationSize, endOfFile;
  uint32_t linkCount;
  uint8_t deletePending, directory;
  uint8_t reserved[2];
};
struct XboxNetworkOpenInformation {
  uint64_t creationTime, lastAccessTime, lastWriteTime, changeTime;
  uint64_t allocationSize, endOfFile;
  uint32_t attributes;
  uint32_t reserved;
};
struct XboxSizeInformation {
  uint64_t totalUnits, availableUnits;
  uint32_t sectorsPerUnit, bytesPerSector;
};
struct XboxDirectoryRecord {
  uint32_t nextEntryOffset, fileIndex;
  uint64_t creationTime, lastAccessTime, lastWriteTime, changeTime;
  uint64_t endOfFile, allocationSize;
  uint32_t attributes, nameLength;
  // name follows (narrow, no terminator)
};
#pragma pack(pop)
static_assert(sizeof(XboxStandardInformation) == 24, "standard information is 24 bytes");
static_assert(sizeof(XboxNetworkOpenInformation) == 56, "network open information is 56 bytes");
static_assert(sizeof(XboxSizeInformation) == 24, "size information is 24 bytes");
static_assert(sizeof(XboxDirectoryRecord) == 64, "directory entry is 64 bytes before its name");

// Host sides of the file services (host handles, host buffers, host status blocks). Reads and
// writes at *byteOffset when given and not negative, else at the file position; the APC
// arguments are not used here (the bridges queue guest APCs).
uint32_t xbox_FileRead(void* file, void* event, void* apcRoutine, void* apcContext,
                       XboxIoStatusBlock* status, void* buffer, uint32_t length,
                       const int64_t* byteOffset);
uint32_t NtWriteFile(void* file, void* event, void* apcRoutine, void* apcContext,
                     XboxIoStatusBlock* status, const void* buffer, uint32_t length,
                     const int64_t* byteOffset);
// Flushes the host buffers; a host failure is reported with its mapped status.
uint32_t xbox_FileFlush(void* file, XboxIoStatusBlock* status);
// Classes 4, 5, 14 and 34; a length below the record gives 0xC0000004, others 0xC0000002.
uint32_t NtQueryInformationFile(void* file, XboxIoStatusBlock* status, void* buffer,
                                uint32_t length, uint32_t infoClass);
// Classes 4, 13, 14, 19 and 20; a length below the record gives 0xC0000004.
uint32_t NtSetInformationFile(void* file, XboxIoStatusBlock* status, const void* buffer,
                              uint32_t length, uint32_t infoClass);
// Attributes of an Xbox path into the 56-byte record.
uint32_t xbox_FileAttributesQuery(const XboxObjectAttributes* attributes,
                                  XboxNetworkOpenInformation* result);
// One directory entry (class 1) per call; 0x80000006 after the last. A buffer shorter than 64
// bytes gives 0xC0000023 and a name that does not fit 0x80000005; both keep the entry.
uint32_t xbox_DirectoryQuery(void* directory, void* event, void* apcRoutine, void* apcContext,
                             XboxIoStatusBlock* status, void* buffer, uint32_t length,
                             uint32_t infoClass, const XboxAnsiString* mask, uint8_t restart);
// Class 3 (size information) of the working folder's drive; other classes 0xC0000002.
uint32_t NtQueryVolumeInformationFile(void* file, XboxIoStatusBlock* status, void* buffer,
                                      uint32_t length, uint32_t infoClass);
// Device and file-system control of the native table: WARN, {0xC0000002, 0}, 0xC0000002.
uint32_t NtDeviceIoControlFile(void* file, void* event, void* apcRoutine, void* apcContext,
                               XboxIoStatusBlock* status, uint32_t controlCode, void* input,
                               uint32_t inputLength, void* output, uint32_t outputLength);
uint32_t NtFsControlFile(void* file, void* event, void* apcRoutine, void* apcContext,
                         XboxIoStatusBlock* status, uint32_t controlCode, void* input,
                         uint32_t inputLength, void* output, uint32_t outputLength);
