// The loading-path hooks: the stream manager's idle budget relief, and the asset, disc-cache,
// package-file, disk-error, stream-update, pre-warm, script-VM and animation traces. The traces'
// switch answers and counters live for the process, so they run in children.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/hooks/hooks_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/hook_test_support.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

using kvtest::FindSite;

// Looking for the prefix at position 0 alone makes this a starts-with test, so a line that holds
// the text further along is not counted. Each true comparison adds 1, and an empty list gives 0.
size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

constexpr uint32_t kManager = 0x500000;

// An idle stream manager with `inUse` bytes of its budget taken.
void LayIdleManager(const kvtest::GuestMemory& memory, uint32_t inUse) {
  // Clears offsets 0 to 951, up to the last byte of the word at 948. Each row spoils one field, so
  // whatever the row before left behind has to go first.
  std::memset(memory.At(kManager), 0, 952);
  memory.WriteU32(kManager + 944, 1);
  memory.WriteU32(kManager + 948, inUse);
  // The words at 272 and 276 count as an empty queue only while they agree. The queued row turns
  // 276 into 8 against 7 here and is refused.
  memory.WriteU32(kManager + 272, 7);
  memory.WriteU32(kManager + 276, 7);
}

TEST(StreamIdleRelief, AdmitsOnlyWhileNothingElseIsRead) {
  struct Row {
    const char* what;
    // Since 0 stands for no spoiling, a row cannot spoil the manager's first byte.
    uint32_t offset;  // a field to spoil, 0 for none
    uint32_t value;
    uint32_t inUse;
    uint32_t request;
    uint32_t admitted;
  };
  // The limit applies to what is in use before the request: 511,000 + 2,048 = 513,048 is admitted
  // although it passes 512,000, while 512,000 already in use is refused. The sum must also stay
  // within 0x4000000: 511,000 + 0x4000000 - 510,000 ends 1,000 past it and is refused, and the
  // last row ends exactly on it and is admitted.
  const Row rows[] = {
      {"idle, 511,000 in use", 0, 0, 511000, 2048, 1},
      {"a pending read", 536, 1, 511000, 2048, 0},
      {"queued requests", 276, 8, 511000, 2048, 0},
      {"busy", 268, 1, 511000, 2048, 0},
      {"exactly 512,000 in use", 0, 0, 512000, 2048, 0},
      {"nothing requested", 0, 0, 100, 0, 0},
      {"a request past guest RAM", 0, 0, 511000, 0x4000000 - 510000, 0},
      {"a request reaching guest RAM's end", 0, 0, 511000, 0x4000000 - 511000, 1},
  };
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LayIdleManager(memory, row.inUse);
    // Only the low byte is written. That is enough because the rows use values below 256 and the
    // upper bytes of these fields are zero after the lay-out.
    if (row.offset != 0) *memory.At(kManager + row.offset) = static_cast<uint8_t>(row.value);
    EXPECT_EQ(hook_StreamIdleRelief(kManager, row.request), row.admitted);
  }
  LayIdleManager(memory, 0);
  // The 952 bytes of the manager would end one byte beyond 0x4000000, so the hook has to check the
  // whole extent and not just the start address.
  EXPECT_EQ(hook_StreamIdleRelief(0x4000000 - 951, 2048), 0u);  // the manager leaves guest RAM
  EXPECT_EQ(hook_StreamIdleRelief(0, 2048), 0u);

  // The same decision taken through the patched site: the manager goes in through ecx and the
  // request through eax. The site state is reset first, so a branch of 1 can only come from this
  // run.
  fixture_SiteState = FixtureSiteState{};
  guest_Context.ecx = kManager;
  guest_Context.eax = 4096;
  FindSite("hook_StreamIdleRelief", 0x222190)->run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);
}

// The exit code tells the parent which step failed: 91 for the folder or the log's start, 93 for
// the wait on the written log, 0 for success.
KV_CHILD_CASE(HookStreamAdmissionLog) {
  kvtest::GuestMemory memory;
  wchar_t folder[1024];
  const DWORD length = GetEnvironmentVariableW(L"KVTEST_LOG_FOLDER", folder, 1024);
  // The length is 0 when the variable is not set, and the size needed when the buffer is too
  // small, so both ends are tested. The log start comes last in the condition because it may use
  // the folder only once the length has passed.
  if (length == 0 || length >= 1024 || !host_PreviewLogStart(folder)) return 91;
  LayIdleManager(memory, 511000);
  hook_StreamIdleRelief(kManager, 2048);
  // A pending read makes the second call a refusal. It must leave no line, which is why the parent
  // expects exactly one admission.
  memory.WriteU32(kManager + 536, 1);
  hook_StreamIdleRelief(kManager, 2048);
  return kvtest::StopPreviewLogWhenWritten(folder) ? 0 : 93;
}

TEST(StreamIdleRelief, AnAdmissionIsLogged) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookStreamAdmissionLog", {{"KVTEST_LOG_FOLDER", kvtest::Utf8(folder.Path())}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<std::string> lines;
  // The log may carry lines from other sources, so only those with the admission tag are kept
  // before they are counted.
  for (const std::string& line : kvtest::Lines(kvtest::PreviewLogText(folder.Path().c_str()))) {
    if (line.find("[stream-admission]") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  // The match starts at the bracket that closes the line's own prefix, so whatever stands before
  // it does not matter.
  EXPECT_NE(lines[0].find("] [stream-admission] idle budget relief used=511000 request=2048"),
            std::string::npos)
      << lines[0];
}

// A chunk at `chunk` whose file record holds `size` bytes at `data`.
void LayChunk(const kvtest::GuestMemory& memory, uint32_t chunk, uint32_t record, uint32_t data,
              uint32_t size) {
  // Four different words at offsets 0, 4, 8 and 12 show in the trace that each column came from
  // its own offset and was not swapped.
  for (uint32_t i = 0; i < 4; ++i) memory.WriteU32(chunk + 4 * i, 0xC0 + i);
  memory.WriteU32(chunk + 24, record);
  // A chunk with record 0 has nothing behind its pointer. Going on would write the record's fields
  // to guest addresses 4, 8 and 16.
  if (record == 0) return;
  memory.WriteU32(record + 4, data);
  memory.WriteU32(record + 8, size);
  memory.WriteU32(record + 16, 12);
}

// The order of the calls matters: each dispatch closes the summary of the asset before it and
// opens one for its own, so the fields set between two calls turn up in the output of the later
// one.
KV_CHILD_CASE(HookAssetDispatch) {
  kvtest::GuestMemory memory;
  memory.Write(0x600000, "abc", 3);
  LayChunk(memory, 0x300000, 0x310000, 0x600000, 3);
  hook_AssetDispatchTrace(0xE02DEBB6, 5, 0x300000);
  // A copy taken before the fields below are changed, so the values printed at the end are those a
  // freshly opened summary starts with.
  const WorldAssetSummary opened = hook_WorldAssetSummary;
  // The world traces count into the open summary of the first asset.
  hook_WorldAssetSummary.transforms = 2;
  // Only x gets a value. The y and z minimums keep their starting FLT_MAX, which the summary
  // prints as 3.40282e+38.
  hook_WorldAssetSummary.minimum[0] = -1.5f;
  hook_WorldAssetSummary.composedTotal = 3;
  hook_WorldAssetSummary.composedSpores = 1;
  // The payload runs past the end of guest RAM: no digest, no read.
  LayChunk(memory, 0x300100, 0x310100, 0x3FFFFF0, 0x100);
  hook_AssetDispatchTrace(0xE02DEBB6, 6, 0x300100);
  // No file record; the summaries of the second asset counted nothing.
  LayChunk(memory, 0x300200, 0, 0, 0);
  hook_AssetDispatchTrace(0x1234, 7, 0x300200);
  hook_AssetDispatchTrace(0x1235, 8, 0x8000);
  // The minimums and distances start at FLT_MAX and the maximums at -FLT_MAX, so the first real
  // sample replaces them. The fields are compared here because a flag is easier to check than a
  // printed float.
  std::printf("state=%u asset=%08X min=%d max=%d dist=%d transforms=%llu\n", opened.state,
              opened.asset, opened.minimum[2] == FLT_MAX, opened.composedMaximum[1] == -FLT_MAX,
              opened.nearestDistance2 == FLT_MAX,
              static_cast<unsigned long long>(opened.transforms));
  return 0;
}

TEST(AssetDispatchTrace, DigestsDumpsAndSummarisesTheAssetBefore) {
  // Without the switches the same calls must write nothing to standard error.
  const kvtest::ChildResult off = kvtest::RunChild("HookAssetDispatch");
  EXPECT_EQ(kvtest::PlainText(off.standardError), "");
  kvtest::TempFolder folder;
  const std::string dump = kvtest::Utf8(folder.Join(L"payload.bin"));
  const kvtest::ChildResult on = kvtest::RunChild(
      "HookAssetDispatch",
      {{"KESTRION_TRACE_ASSET_DISPATCH", ""}, {"KESTRION_DUMP_SHL_PAYLOAD", dump}});
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  EXPECT_EQ(kvtest::PlainText(on.standardOutput),
            "state=1 asset=E02DEBB6 min=1 max=1 dist=1 transforms=0\n");
  // The whole list is compared, so the order counts too: the payload line comes first, then the
  // summaries of the previous asset, then the dispatch line. The second and third assets counted
  // nothing and get no summary. 811C9DC5 is the starting value of 32-bit FNV-1a, which is the
  // digest of no bytes at all; it appears wherever no payload was read.
  EXPECT_EQ(
      kvtest::Lines(kvtest::PlainText(on.standardError)),
      (std::vector<std::string>{
          "[ASSET-PAYLOAD] name=E02DEBB6 file=00310000 data=00600000 size=3 position=12 "
          "fnv1a=1A47E90B",
          "[ASSET-DISPATCH] n=1 name=E02DEBB6 type=00000005 chunk=00300000 chunk0=000000C0 "
          "chunk4=000000C1 chunk8=000000C2 chunkC=000000C3",
          "[ASSET-PAYLOAD] name=E02DEBB6 file=00310100 data=03FFFFF0 size=256 position=12 "
          "fnv1a=811C9DC5",
          "[WORLD-ASSET-SUMMARY] name=E02DEBB6 xfrms=2 min=(-1.5,3.40282e+38,3.40282e+38) "
          "max=(-3.40282e+38,-3.40282e+38,-3.40282e+38) nearest-shell=(0,0,0) dist2=3.40282e+38 "
          "rot180-nearest=(0,0,0) rot180-dist2=3.40282e+38",
          "[WORLD-COMPOSED-SUMMARY] name=E02DEBB6 total=3 properties=0 spores=1 "
          "min=(3.40282e+38,3.40282e+38,3.40282e+38) "
          "max=(-3.40282e+38,-3.40282e+38,-3.40282e+38) nearest-shell=(0,0,0) "
          "dist2=3.40282e+38",
          "[ASSET-DISPATCH] n=2 name=E02DEBB6 type=00000006 chunk=00300100 chunk0=000000C0 "
          "chunk4=000000C1 chunk8=000000C2 chunkC=000000C3",
          "[ASSET-PAYLOAD] name=00001234 file=00000000 data=00000000 size=0 position=0 "
          "fnv1a=811C9DC5",
          "[ASSET-DISPATCH] n=3 name=00001234 type=00000007 chunk=00300200 chunk0=000000C0 "
          "chunk4=000000C1 chunk8=000000C2 chunkC=000000C3",
          "[ASSET-PAYLOAD] name=00001235 file=00000000 data=00000000 size=0 position=0 "
          "fnv1a=811C9DC5",
          "[ASSET-DISPATCH] n=4 name=00001235 type=00000008 chunk=00008000 chunk0=00000000 "
          "chunk4=00000000 chunk8=00000000 chunkC=00000000"}));
  // Only the payload that lay in guest RAM was written.
  EXPECT_EQ(folder.ReadFile(L"payload.bin").value_or("<none>"), "abc");
}

KV_CHILD_CASE(HookLoadingTraces) {
  kvtest::GuestMemory memory;
  // The newest of the 40 entries is 0x20000 + 39 = 0x20027, which the traces print as [-0]. Going
  // back 9 gives 0x2001E, and going back 31 gives 0x20008.
  for (uint32_t i = 0; i < 40; ++i) guest_Context.recentFunctions[i] = 0x20000 + i;
  guest_Context.recentFunctionCount = 40;
  guest_Context.esp = 0x8BFF00;
  guest_Context.ecx = 0x400000;
  // The disc-cache trace takes its arguments from the guest stack: the buffer at esp + 4 and the
  // requested size at esp + 8. The size is rewritten below between the groups of calls.
  memory.WriteU32(0x8BFF04, 0x410000);
  memory.WriteU32(0x400000 + 204, 0xCAC);
  memory.WriteU32(0x400000 + 140, 0x800);
  memory.WriteU32(0x400000 + 144, 0x20);
  *memory.At(0x7AB5A8) = 1;
  memory.WriteU32(0x30F194, 3);
  memory.WriteU32(0x30F198, 16);
  memory.WriteU32(0x30F180, 0xE0);
  memory.WriteU32(0x30F184, 0xE4);
  memory.WriteU32(0x30F188, 0xE8);
  // Small reads have a cap of their own.
  memory.WriteU32(0x8BFF08, 4);
  // 40 reads of 4 bytes print 32 lines. They use up none of the allowance for larger reads.
  for (int i = 0; i < 40; ++i) hook_DiscCacheTrace(0x209100);
  memory.WriteU32(0x8BFF08, 0x100);
  hook_DiscCacheTrace(0x209200);
  // The call before and these 70 share one cap of 64: one line went to 0x209200, so 63 are left
  // for this address. The list of ten recent functions is printed once for the whole run.
  for (int i = 0; i < 70; ++i) hook_DiscCacheTrace(0x2092A0);
  hook_DiskErrorTrace();
  // The second callback must stay silent: the parent expects one header and a single set of 32
  // recent functions.
  hook_DiskErrorTrace();
  memory.WriteU32(0x420000 + 4, 1);
  memory.WriteU32(0x420000 + 136, 0x88);
  memory.WriteU32(0x420000 + 140, 0x8C);
  memory.WriteU32(0x420000 + 144, 0x90);
  // Six more calls than the cap of 64 lets through, so a missing cap would show in the count.
  for (int i = 0; i < 70; ++i) hook_PblFileTrace(1, 0x420000, 5);
  for (int i = 0; i < 513; ++i) hook_StreamUpdateLiteTrace();
  const float position[3] = {1.5f, -2.0f, 3.25f};
  memory.Write(0x430000, position, 12);
  memory.WriteU32(0x41410C, 0xCA3E);
  // The scene entry count is the sum of two words, 4 + 5 = 9 in the expected line.
  memory.WriteU32(0x692238, 4);
  memory.WriteU32(0x692254, 5);
  // The direction is passed as raw float bits: 0x3F800000 is 1.0 and 0xBF000000 is -0.5, so the
  // line reads (1,0,-0.5).
  hook_ShellPrewarmTrace(2, 0x430000, 0x3F800000, 0, 0xBF000000);
  // The 12 bytes of this position would end at 0x4000004, beyond guest RAM. The line is still
  // written, with zeros for the position.
  hook_ShellPrewarmTrace(3, 0x3FFFFF8, 0, 0, 0);
  return 0;
}

TEST(LoadingTraces, DiscCachePackageDiskErrorStreamAndPrewarmLines) {
  const kvtest::ChildResult off = kvtest::RunChild("HookLoadingTraces");
  EXPECT_EQ(kvtest::PlainText(off.standardError), "");
  const kvtest::ChildResult on =
      kvtest::RunChild("HookLoadingTraces", {{"KESTRION_TRACE_DISC_CACHE", ""},
                                             {"KESTRION_TRACE_DISK_ERROR", ""},
                                             {"KESTRION_TRACE_PBL_FILE", ""},
                                             {"KESTRION_TRACE_STREAM_UPDATE", ""},
                                             {"KESTRION_TRACE_SHELL_PREWARM", ""}});
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(on.standardError));
  EXPECT_EQ(Count(lines, "[DISC-CACHE] fn=00209100"), 32u);
  EXPECT_EQ(Count(lines, "[DISC-CACHE] fn=00209200"), 1u);
  EXPECT_EQ(Count(lines, "[DISC-CACHE] fn=002092A0"), 63u);
  EXPECT_EQ(Count(lines, "  disc-cache-dtor-recent"), 10u);
  EXPECT_EQ(Count(lines, "[DISK-ERROR]"), 1u);
  EXPECT_EQ(Count(lines, "  disk-error-recent"), 32u);
  EXPECT_EQ(Count(lines, "[PBL-FILE]"), 64u);
  // Compares whole lines and ignores their order; the counts above cover the caps.
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(
      has("[DISC-CACHE] fn=00209200 esp=008BFF00 object=00400000 buffer=00410000 "
          "requested=256 cache=00000CAC offset=00000800 size=00000020 setup=1 count=3 "
          "max=16 entries=000000E0/000000E4/000000E8"));
  EXPECT_TRUE(has("  disc-cache-dtor-recent[-0]=00020027"));
  EXPECT_TRUE(has("  disc-cache-dtor-recent[-9]=0002001E"));
  EXPECT_TRUE(
      has("[DISK-ERROR] callback requested esp=008BFF00 eax=00000000 ecx=00400000 "
          "edx=00000000 recent_index=40"));
  EXPECT_TRUE(has("  disk-error-recent[-31]=00020008"));
  EXPECT_TRUE(
      has("[PBL-FILE] stage=1 object=00420000 value=00000005 open=1 handle=00000088 "
          "offset=0000008C size=00000090 esp=008BFF00"));
  // Of the 513 calls only three write a line, one of them for sample 512.
  EXPECT_EQ(Count(lines, "[STREAM-UPDATE-LITE]"), 3u);
  EXPECT_TRUE(has("[STREAM-UPDATE-LITE] sample=512 esp=008BFF00"));
  EXPECT_TRUE(
      has("[SHELL-PREWARM] iteration=2 camera=0000CA3E position=(1.5,-2,3.25) "
          "direction=(1,0,-0.5) scene_entries=9"));
  EXPECT_TRUE(
      has("[SHELL-PREWARM] iteration=3 camera=0000CA3E position=(0,0,0) "
          "direction=(0,0,0) scene_entries=9"));
}

KV_CHILD_CASE(HookShlVmAndAnimation) {
  kvtest::GuestMemory memory;
  // A string value: type 4, object with its length at +12 and text from +16.
  memory.WriteU32(0x300000, 4);
  memory.WriteU32(0x300008, 0x310000);
  memory.WriteU32(0x310000 + 12, 6);
  // The hex escape ends at Z, which is not a hex digit, so this is six bytes. The control byte
  // must come out as a dot, giving key.Z~ in the trace.
  memory.Write(0x310000 + 16, "key\x01Z~", 6);
  hook_ShlVmTrace(1, 0x1000, 0, 0);          // before any window: nothing
  // Stage 0 decides whether the window is open: 2331 and 2332 open it and are traced themselves,
  // while 7 closes it without a line. The numbering carries on across windows, from #1 to #2.
  hook_ShlVmTrace(0, 0x1000, 0x8000, 2331);  // opens
  hook_ShlVmTrace(2, 0x1000, 0x300000, 0);
  hook_ShlVmTrace(0, 0x1000, 0, 7);  // closes
  hook_ShlVmTrace(2, 0x1000, 0x300000, 0);
  hook_ShlVmTrace(0, 0x1000, 0, 2332);
  // The same string value as at stage 2, but the stage 3 line must not carry the key text.
  hook_ShlVmTrace(3, 0x1000, 0x300000, 1);
  // Animations: 65 joints is reported once; a playable one and zero never.
  const uint32_t instance = 0x400000;
  const uint32_t bad = 0x420000, good = 0x430000;
  memory.WriteU32(bad + 24, 0x440000);
  // One word holds both counts: joints in the upper half, frames in the lower. 65 joints is one
  // more than the 64 that still pass as playable.
  memory.WriteU32(bad + 32, (65u << 16) | 10u);
  memory.WriteU32(good + 24, 0x440000);
  memory.WriteU32(good + 32, (64u << 16) | 10u);
  memory.WriteU32(instance + 2752, 0xA1);
  // The instance's current animation, which is used when stage 1 passes no animation. It is also
  // the last of the four maps in the trace.
  memory.WriteU32(instance + 2816, bad);
  guest_Context.currentFunction = 0x207AC0;
  hook_BorvanAnimTrace(0, instance, 0x55, bad);
  // An exact repeat adds no line. The next call finds the same animation under another stage and
  // source, and that is reported again.
  hook_BorvanAnimTrace(0, instance, 0x55, bad);
  hook_BorvanAnimTrace(1, instance, 0x56, 0);  // the instance's current animation
  hook_BorvanAnimTrace(0, instance, 0x55, good);
  // At stage 0 a zero animation is not replaced by the instance's current one, so nothing is
  // written.
  hook_BorvanAnimTrace(0, instance, 0x55, 0);
  // The fields are read two bytes too far on. The count word 0x0040000A then reads as 0x00000040,
  // so the line shows 64 frames and 0 joints, and the joint data 0x00440000 turns into 0x44.
  hook_BorvanAnimTrace(0, instance, 0x55, 0x430002);  // misaligned
  // The current animation at offset 2816 would lie at 0x4000A00, beyond guest RAM, so the call
  // writes nothing even though the animation itself is a bad one.
  hook_BorvanAnimTrace(0, 0x3FFFF00, 0x55, bad);      // instance past guest RAM
  return 0;
}

TEST(LoadingTraces, ScriptVmWindowAndAnimationsReportedOnce) {
  const kvtest::ChildResult on =
      kvtest::RunChild("HookShlVmAndAnimation",
                       {{"KESTRION_TRACE_SHL_LUA", ""}, {"KESTRION_TRACE_BORVAN_ANIM", ""}});
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  EXPECT_EQ(kvtest::Lines(kvtest::PlainText(on.standardError)),
            (std::vector<std::string>{
                "[SHL-VM] #0 stage=0 L=00001000 value0=00008000 value1=0000091B type=4294967295 "
                "object=00000000",
                "[SHL-VM] #1 stage=2 L=00001000 value0=00300000 value1=00000000 type=4 "
                "object=00310000 keyText=key.Z~",
                "[SHL-VM] #2 stage=0 L=00001000 value0=00000000 value1=0000091C type=4294967295 "
                "object=00000000",
                "[SHL-VM] #3 stage=3 L=00001000 value0=00300000 value1=00000001 type=4 "
                "object=00310000",
                "[BORVAN-ANIM] stage=0 instance=00400000 source=00000055 anim=00420000 valid=0 "
                "frames=10 joints=65 joint_data=00440000 maps=000000A1/00000000/00000000/00420000 "
                "current=00207AC0 esp=008BFFF0",
                "[BORVAN-ANIM] stage=1 instance=00400000 source=00000056 anim=00420000 valid=0 "
                "frames=10 joints=65 joint_data=00440000 maps=000000A1/00000000/00000000/00420000 "
                "current=00207AC0 esp=008BFFF0",
                "[BORVAN-ANIM] stage=0 instance=00400000 source=00000055 anim=00430002 valid=0 "
                "frames=64 joints=0 joint_data=00000044 maps=000000A1/00000000/00000000/00420000 "
                "current=00207AC0 esp=008BFFF0"}));
}

// A row is looked up by hook and address together, since one hook can serve several addresses and
// one address can carry two hooks, as 0x209810 does.
TEST(LoadingSites, EveryHookHasItsRows) {
  const std::pair<const char*, uint32_t> rows[] = {
      {"hook_StreamIdleRelief", 0x222190},  {"hook_AssetDispatchTrace", 0x17A120},
      {"hook_DiscCacheTrace", 0x209100},    {"hook_DiscCacheTrace", 0x209200},
      {"hook_DiscCacheTrace", 0x2092A0},    {"hook_DiscCacheTrace", 0x209810},
      {"hook_DiskErrorTrace", 0x209760},    {"hook_PblFileTrace", 0x209810},
      {"hook_PblFileTrace", 0x209A70},      {"hook_StreamUpdateLiteTrace", 0x222A10},
      {"hook_ShellPrewarmTrace", 0x181670}, {"hook_ShellPrewarmTrace", 0x187580},
      {"hook_ShlVmTrace", 0x1DC520},        {"hook_ShlVmTrace", 0x1E0E10},
      {"hook_BorvanAnimTrace", 0x207AC0},   {"hook_BorvanAnimTrace", 0x227790},
  };
  for (const auto& [hook, site] : rows) EXPECT_NE(FindSite(hook, site), nullptr) << hook;
}

}  // namespace
