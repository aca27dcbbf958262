// The compile service: the compatibility compiler takes what Wine's own rejects, the compiler
// choice's preview-log lines (child processes, since the choice is made once), the disk cache's
// key, files and switches, and the switch cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "tests/d3d/d3d_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Snippet {
  const char* name;
  // Its first letter also picks the creation call in the test below: 'v' goes to
  // CreateVertexShader, anything else to CreatePixelShader, so a snippet for a third stage needs
  // its own branch there.
  const char* profile;
  const char* text;
};

const Snippet kSnippets[] = {
    {"ternary, discard, clip, user function, loop with break, dynamic constant index", "ps_5_0",
     R"(cbuffer C : register(b0) { float4 c[8]; int k; };
float4 shade(float4 v) { return v * 0.5; }
float4 main(float4 pos : SV_Position, float4 col : COLOR) : SV_Target {
  float4 r = col.a > 0.5 ? col : shade(col);
  if (col.r < 0.01) discard;
  clip(col.g - 0.001);
  for (int i = 0; i < 8; ++i) { if (r.x > 2.0) break; r += c[(i + k) & 7]; }
  return r;
})"},
    {"address register, trunc, exp2", "vs_5_0",
     R"(cbuffer C : register(b0) { float4 c[192]; };
float4 main(float4 p : POSITION, float4 t : TEXCOORD0) : SV_Position {
  int a0 = (int)trunc(t.x);
  return p * exp2(c[a0 + 3].x);
})"},
    {"isfinite and isnan", "ps_5_0",
     R"(float4 main(float4 col : COLOR) : SV_Target {
  return (isfinite(col.x) && !isnan(col.y)) ? col : float4(0, 0, 0, 1);
})"},
};

// Compiling is half of the check: the bytecode must also pass the runtime's own D3D11 device,
// which refuses malformed shaders. The Device object has to outlive the loop because
// d3d8_GetDevice() is used in every round.
TEST(CompileService, SnippetsWineRejectsCompileAndTheDeviceCreatesThem) {
  d3dtest::Device device;
  ASSERT_EQ(device.Result(), S_OK);
  for (const Snippet& s : kSnippets) {
    SCOPED_TRACE(s.name);
    std::string error;
    std::vector<uint8_t> code = d3dtest::Compile(s.text, s.profile, &error);
    ASSERT_FALSE(code.empty()) << error;
    HRESULT hr;
    if (s.profile[0] == 'v') {
      ID3D11VertexShader* vs = nullptr;
      hr = d3d8_GetDevice()->CreateVertexShader(code.data(), code.size(), nullptr, &vs);
      if (vs) vs->Release();
    } else {
      ID3D11PixelShader* ps = nullptr;
      hr = d3d8_GetDevice()->CreatePixelShader(code.data(), code.size(), nullptr, &ps);
      if (ps) ps->Release();
    }
    EXPECT_EQ(hr, S_OK);
  }
}

// No Device is created here, so the compile service has to work, and report errors, without one.
TEST(CompileService, ReportsErrorsThroughTheErrorBlob) {
  std::string error;
  EXPECT_TRUE(
      d3dtest::Compile("float4 main() : SV_Target { return undefined_thing; }", "ps_5_0", &error)
          .empty());
  EXPECT_THAT(error, HasSubstr("undefined_thing"));
}

// ---- the compiler choice, once per process ----

constexpr char kLogFolderVariable[] = "KVTEST_D3D_LOG_FOLDER";

// Started by the tests below as a process of its own. The log is opened before the first compile
// so that the choice's lines land in it, and stopped before returning so that the parent reads a
// finished file. Exit code 2 means the log could not start, 3 that the compile failed.
KV_CHILD_CASE(D3dCompilerChoice) {
  const char* folder = std::getenv(kLogFolderVariable);
  if (folder == nullptr || !host_PreviewLogStart(kvtest::Wide(folder).c_str())) return 2;
  std::string error;
  bool compiled =
      !d3dtest::Compile("float4 main() : SV_Target { return 1; }", "ps_5_0", &error).empty();
  host_PreviewLogStop();
  return compiled ? 0 : 3;
}

// Joins all the *.log files of the folder in the order the system lists them. A folder without
// logs gives an empty string, and a file that cannot be read adds nothing, so a missing log shows
// up as a failed HasSubstr in the caller.
std::string ReadLogs(const kvtest::TempFolder& folder) {
  std::string all;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(folder.Join(L"*.log").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return all;
  do {
    all += folder.ReadFile(found.cFileName).value_or("");
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return all;
}

std::wstring ThisProgram() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Swaps the file name for the compiler's relative path: C:\t\d3d_test.exe gives
// C:\t\compat\d3dcompiler_47_native.dll. The part added after the folder is 33 characters long,
// which fixes the limit tested further down.
std::wstring CompatBeside(const std::wstring& program) {
  return program.substr(0, program.rfind(L'\\')) + L"\\compat\\d3dcompiler_47_native.dll";
}

// Runs the choice from a copy of this program in `folder` (with the compatibility compiler
// copied beside it when asked) and returns the preview log.
std::string ChoiceFrom(const std::wstring& folder, bool withCompat, uint32_t* exitCode) {
  // Lives only for this call, so the log text has to be read before the return removes the folder.
  kvtest::TempFolder logs;
  std::wstring program = folder + L"\\d3d_test.exe";
  EXPECT_TRUE(CopyFileW(ThisProgram().c_str(), program.c_str(), FALSE));
  if (withCompat) {
    // CopyFileW does not create missing folders, so this one has to exist before the compiler is
    // copied into it.
    CreateDirectoryW((folder + L"\\compat").c_str(), nullptr);
    EXPECT_TRUE(
        CopyFileW(CompatBeside(ThisProgram()).c_str(), CompatBeside(program).c_str(), FALSE));
  }
  kvtest::ChildResult r = kvtest::RunProgram(program, {L"--kv-child=D3dCompilerChoice"},
                                             {{kLogFolderVariable, kvtest::Utf8(logs.Path())}});
  *exitCode = r.exitCode;
  return ReadLogs(logs);
}

TEST(CompilerChoice, LoadsTheCompatibilityCompilerBesideTheProgram) {
  // An assertion and not a skip: run anywhere but under Wine, this test fails.
  ASSERT_TRUE(kvtest::RunningUnderWine());
  kvtest::TempFolder logs;
  kvtest::ChildResult r =
      kvtest::RunChild("D3dCompilerChoice", {{kLogFolderVariable, kvtest::Utf8(logs.Path())}});
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
  std::string log = ReadLogs(logs);
  EXPECT_THAT(log, HasSubstr("shader-compiler"));
  EXPECT_THAT(log, HasSubstr("Wine SDK native D3DCompile loaded"));
}

TEST(CompilerChoice, WithoutCompatFolderReportsTheErrorAndStillCompiles) {
  kvtest::TempFolder folder;
  // A value the child case does not return; ChoiceFrom overwrites it with the real exit code.
  uint32_t exitCode = 99;
  std::string log = ChoiceFrom(folder.Path(), false, &exitCode);
  // Exit code 0 shows that the system compiler took over and produced bytecode, not merely that
  // the fallback was logged.
  EXPECT_EQ(exitCode, 0u);
  EXPECT_THAT(
      log, HasSubstr("Wine compatibility compiler unavailable (error=126); using system compiler"));
}

// The compiler path must fit in 260 characters: the last backslash at index 226 still loads,
// at 227 the compiler is treated as missing.
TEST(CompilerChoice, LastBackslashAtIndex227IsTreatedAsMissing) {
  // The compiler's path is the folder plus 33 characters: 226 + 33 = 259, which with the
  // terminator just fills 260, while 227 + 33 = 260 needs 261. The program's own path adds only 13
  // characters and stays short enough in both rounds.
  for (size_t index : {size_t{226}, size_t{227}}) {
    SCOPED_TRACE(index);
    kvtest::TempFolder root;
    std::wstring folder = root.Path();
    // Grows the path one folder at a time, since CreateDirectoryW makes a single level. The 1
    // taken off is for the backslash. From 50 characters towards 226, the first turn has room for
    // 175, adds a backslash and 100 letters and reaches 151; the second has room for 74 and ends
    // exactly on 226.
    while (folder.size() < index) {
      size_t room = index - folder.size() - 1;
      folder += L"\\" + std::wstring(room > 100 ? 100 : room, L'd');
      CreateDirectoryW(folder.c_str(), nullptr);
    }
    // The program is placed at folder + "\\d3d_test.exe", so the folder's length is also the index
    // of the last backslash.
    ASSERT_EQ(folder.size(), index);
    uint32_t exitCode = 99;
    std::string log = ChoiceFrom(folder, true, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    // The compiler file is copied in both rounds, so the different outcome comes from the path's
    // length and not from an absent file. The error number is left open for the long path.
    if (index == 226)
      EXPECT_THAT(log, HasSubstr("Wine SDK native D3DCompile loaded"));
    else
      EXPECT_THAT(log, HasSubstr("Wine compatibility compiler unavailable (error="));
  }
}

// ---- the disk cache ----

TEST(ShaderCache, KeyOfTheTextAndProfile) {
  // The literal pins the calculation itself. A changed key would still pass the two comparisons
  // below, yet files already on disk would no longer be found under their names.
  EXPECT_EQ(d3d8_ShaderCacheKey("abc", 3, "ps_5_0"), 0x8667AC5FD1D2C5B6ull);
  EXPECT_NE(d3d8_ShaderCacheKey("abc", 3, "ps_5_0"), d3d8_ShaderCacheKey("abd", 3, "ps_5_0"));
  EXPECT_NE(d3d8_ShaderCacheKey("abc", 3, "ps_5_0"), d3d8_ShaderCacheKey("abc", 3, "vs_5_0"));
}

// LOCALAPPDATA pointed at a temporary folder for the scope.
class LocalAppData {
 public:
  // The member folder_ is built before this body runs and destroyed after the destructor's body,
  // so the variable never names a folder that is already gone.
  LocalAppData() { SetEnvironmentVariableA("LOCALAPPDATA", kvtest::Utf8(folder_.Path()).c_str()); }
  // Removes the variable and does not put an earlier value back; code after the scope runs with it
  // unset.
  ~LocalAppData() { SetEnvironmentVariableA("LOCALAPPDATA", nullptr); }
  const kvtest::TempFolder& Folder() const { return folder_; }
  // Spells out the expected path independently of d3d8_ShaderCachePath. The key is padded to 16
  // upper-case hex digits: 0x0123456789ABCDEF with kind "ps" ends in ps-0123456789ABCDEF.bin.
  std::wstring File(uint64_t key, const char* kind = "ps") const {
    char name[64];
    std::snprintf(name, sizeof name, "KestrionVelko\\shader-cache-v1\\%s-%016llX.bin", kind,
                  static_cast<unsigned long long>(key));
    return folder_.Join(kvtest::Wide(name));
  }

 private:
  kvtest::TempFolder folder_;
};

// The caller owns the one reference and must Release it.
ID3DBlob* Blob(const std::string& bytes) {
  ID3DBlob* blob = nullptr;
  D3DCreateBlob(bytes.size(), &blob);
  std::memcpy(blob->GetBufferPointer(), bytes.data(), bytes.size());
  return blob;
}

// A cache file's header: magic, version, key, length and (from version 2 on) the check value.
std::string Header(uint32_t version, uint64_t key, uint64_t length, uint64_t check = 0) {
  // Version 1 takes 4 + 4 + 8 + 8 = 24 bytes; from version 2 on, the 8-byte check value at offset
  // 24 makes it 32. The numbers are copied in the machine's own byte order.
  std::string h(version >= 2 ? 32 : 24, '\0');
  std::memcpy(&h[0], "SCVK", 4);
  std::memcpy(&h[4], &version, 4);
  std::memcpy(&h[8], &key, 8);
  std::memcpy(&h[16], &length, 8);
  if (version >= 2) std::memcpy(&h[24], &check, 8);
  return h;
}

// The header of a whole, valid file for `body`.
std::string ValidHeader(uint64_t key, const std::string& body) {
  return Header(2, key, body.size(), d3d8_ShaderCacheBlobHash(body.data(), body.size()));
}

// For headers that are wrong in some other field: with a correct check value, a miss can be put
// down to the field under test.
uint64_t Check(const std::string& body) {
  return d3d8_ShaderCacheBlobHash(body.data(), body.size());
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(ShaderCache, StoresAndLoadsTheBytecode) {
  LocalAppData local;
  const uint64_t key = 0x0123456789ABCDEFull;
  ID3DBlob* blob = Blob("bytecode!");
  d3d8_ShaderCacheStore("ps", key, blob);
  // The file is read back right after this, so the store must have finished writing by the time it
  // returns.
  blob->Release();
  std::wstring file = local.File(key);
  // File() gives a full path while ReadFile takes one relative to the folder, so the folder and
  // the backslash after it are cut off.
  std::optional<std::string> stored =
      local.Folder().ReadFile(file.substr(local.Folder().Path().size() + 1));
  ASSERT_TRUE(stored.has_value());
  // Compares the whole file: 32 header bytes and 9 of bytecode, 41 in all, with nothing between or
  // after them.
  EXPECT_EQ(*stored, ValidHeader(key, "bytecode!") + "bytecode!");
  // The check value is the 64-bit FNV-1a of the bytecode (the published value for "a").
  EXPECT_EQ(d3d8_ShaderCacheBlobHash("a", 1), 0xAF63DC4C8601EC8Cull);

  ID3DBlob* loaded = nullptr;
  ASSERT_EQ(d3d8_ShaderCacheLoad("ps", key, &loaded), 0);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(
      std::string(static_cast<const char*>(loaded->GetBufferPointer()), loaded->GetBufferSize()),
      "bytecode!");
  loaded->Release();
  // The kind is part of the file name, so the same key under "vs" misses. The pointer still holds
  // the blob released above, and the miss has to reset it to null.
  EXPECT_EQ(d3d8_ShaderCacheLoad("vs", key, &loaded), 1);
  EXPECT_EQ(loaded, nullptr);
  d3d8_ShaderCacheDelete("ps", key);
  EXPECT_FALSE(Exists(file));
}

TEST(ShaderCache, DamagedOrForeignFilesAreDeletedAndMiss) {
  LocalAppData local;
  const uint64_t key = 0xFEDCBA9876543210ull;
  const std::string body = "DXBC....";
  // The cases start from a valid file and spoil it. "length 0" carries the correct check of an
  // empty body, so the zero length itself must be refused; "length above 16 MiB" claims 16777217
  // bytes, one over; "short header" cuts the 32 bytes to 28; "foreign key" puts another key's
  // header under this key's name.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"trailing byte", ValidHeader(key, body) + body + "x"},
      {"short body", ValidHeader(key, body) + body.substr(0, 4)},
      {"version 1, without a check value", Header(1, key, body.size()) + body},
      {"version 3", Header(3, key, body.size(), Check(body)) + body},
      {"length 0", Header(2, key, 0, Check(""))},
      {"length above 16 MiB", Header(2, key, 0x1000001, Check(body)) + body},
      {"foreign key", ValidHeader(key + 1, body) + body},
      {"short header", ValidHeader(key, body).substr(0, 28)},
      {"wrong magic", "XXXX" + ValidHeader(key, body).substr(4) + body},
      {"one byte of the bytecode changed", ValidHeader(key, body) + "DXBC..,."},
      {"check value changed", Header(2, key, body.size(), Check(body) ^ 1) + body},
  };
  char relative[64];
  std::snprintf(relative, sizeof relative, "KestrionVelko\\shader-cache-v1\\ps-%016llX.bin",
                static_cast<unsigned long long>(key));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again in each round, because the load before it deletes the file.
    ASSERT_TRUE(local.Folder().WriteFile(kvtest::Wide(relative), c.bytes));
    // A marker that is never dereferenced: it shows that a miss writes null itself and does not
    // just leave the caller's pointer alone.
    ID3DBlob* blob = reinterpret_cast<ID3DBlob*>(1);
    EXPECT_EQ(d3d8_ShaderCacheLoad("ps", key, &blob), 1);
    EXPECT_EQ(blob, nullptr);
    EXPECT_FALSE(Exists(local.File(key)));
  }
  // The counterpart: an undamaged file at the same path loads, so the misses above come from the
  // damage and not from a wrong path or key.
  ASSERT_TRUE(local.Folder().WriteFile(kvtest::Wide(relative), ValidHeader(key, body) + body));
  ID3DBlob* blob = nullptr;
  EXPECT_EQ(d3d8_ShaderCacheLoad("ps", key, &blob), 0);
  ASSERT_NE(blob, nullptr);
  blob->Release();
}

// Stores an entry, damages it and loads it, with the log running. Exit codes tell the failed step:
// 2 log, 3 cache path, 4 opening the file, 5 a load that did not miss, left a blob or kept the
// file.
KV_CHILD_CASE(D3dCacheTamperedBytecode) {
  const char* folder = std::getenv(kLogFolderVariable);
  if (folder == nullptr || !host_PreviewLogStart(kvtest::Wide(folder).c_str())) return 2;
  const uint64_t key = 0x00C0FFEE00C0FFEEull;
  ID3DBlob* blob = Blob("DXBC-red");
  d3d8_ShaderCacheStore("ps", key, blob);
  blob->Release();
  char path[MAX_PATH];
  if (!d3d8_ShaderCachePath(path, "ps", key)) return 3;
  // One operand byte changed in place, the header left as it was.
  FILE* file = std::fopen(path, "r+b");
  if (file == nullptr) return 4;
  // Three bytes before the end of "DXBC-red" stands the 'r', so the body becomes "DXBC-ged". The
  // length stays the same, and only the check value can reveal the change.
  std::fseek(file, -3, SEEK_END);
  std::fputc('g', file);
  // Has to come before the load: closing writes out the buffered byte and frees the file for
  // deletion.
  std::fclose(file);
  ID3DBlob* loaded = nullptr;
  const HRESULT first = d3d8_ShaderCacheLoad("ps", key, &loaded);
  const bool gone = GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES;
  host_PreviewLogStop();
  return first == 1 && loaded == nullptr && gone ? 0 : 5;
}

TEST(ShaderCache, BytecodeThatFailsItsCheckIsDeletedWithOneLogLine) {
  kvtest::TempFolder local, logs;
  kvtest::ChildResult r = kvtest::RunChild("D3dCacheTamperedBytecode",
                                           {{"LOCALAPPDATA", kvtest::Utf8(local.Path())},
                                            {kLogFolderVariable, kvtest::Utf8(logs.Path())}});
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
  const std::string log = ReadLogs(logs);
  const std::string line = "ps-00C0FFEE00C0FFEE failed its check; deleted, compiling again";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searches again from one character past the first hit, so finding nothing means the line occurs
  // exactly once. The assertion above must stay in front: with no hit, npos + 1 would wrap to 0.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
  EXPECT_NE(log.find("shader-cache"), std::string::npos) << log;
}

TEST(ShaderCache, LocalAppDataUnsetOrTooLongTurnsTheCacheOff) {
  char path[MAX_PATH];
  SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
  EXPECT_FALSE(d3d8_ShaderCachePath(path, "ps", 1));
  kvtest::TempFolder folder;
  std::string longValue = kvtest::Utf8(folder.Path()) + "\\";
  // Pads the value to exactly 260 characters, which leaves no room for a terminator in a MAX_PATH
  // buffer even before the cache's own folders are added.
  longValue += std::string(260 - longValue.size(), 'a');
  ASSERT_EQ(longValue.size(), 260u);
  SetEnvironmentVariableA("LOCALAPPDATA", longValue.c_str());
  EXPECT_FALSE(d3d8_ShaderCachePath(path, "ps", 1));
  SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
  ID3DBlob* blob = Blob("x");
  d3d8_ShaderCacheStore("ps", 1, blob);
  blob->Release();
  EXPECT_FALSE(Exists(folder.Join(L"a")));
  // Folder, backslash and padding make 259 characters, the same as longValue without its last
  // letter, so a folder made from a value cut to fit the buffer would show up here.
  EXPECT_FALSE(Exists(folder.Join(std::wstring(259 - folder.Path().size() - 1, L'a'))));
}

// With the cache off, the path query refuses, the store does nothing and the load is an ordinary
// miss (1), so callers need no special case.
KV_CHILD_CASE(D3dCacheDisabled) {
  char path[MAX_PATH];
  if (d3d8_ShaderCachePath(path, "ps", 1)) return 2;
  ID3DBlob* blob = Blob("x");
  d3d8_ShaderCacheStore("ps", 1, blob);
  blob->Release();
  ID3DBlob* loaded = nullptr;
  if (d3d8_ShaderCacheLoad("ps", 1, &loaded) != 1) return 3;
  return 0;
}

TEST(ShaderCache, DisableSwitchCreatesNoFolder) {
  kvtest::TempFolder local;
  // LOCALAPPDATA is usable here, so only the switch can turn the cache off. Its value is "0" on
  // purpose: being set is what counts, not what it says.
  kvtest::ChildResult r = kvtest::RunChild(
      "D3dCacheDisabled",
      {{"LOCALAPPDATA", kvtest::Utf8(local.Path())}, {"KESTRION_DISABLE_SHADER_DISK_CACHE", "0"}});
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
  EXPECT_FALSE(Exists(local.Join(L"KestrionVelko")));
}

// ---- the switch cache ----

KV_CHILD_CASE(D3dSwitchSlots) {
  // Static storage keeps each name at its own address until the process ends, so the test holds
  // whether the cache keeps the pointers or copies the text.
  static char names[65][24];
  for (int i = 0; i < 65; ++i)
    std::snprintf(names[i], sizeof names[i], "KVTEST_D3D_SWITCH_%02d", i);
  _putenv_s(names[0], "first");
  // Fills all 64 slots. Only the first name is set by now; the others are looked up while absent,
  // and that absence is cached too.
  for (int i = 0; i < 64; ++i) d3d8_EnvSwitch(names[i]);
  _putenv_s(names[0], "changed");
  // A cached value is never refreshed, and absent stays absent.
  if (std::strcmp(d3d8_EnvSwitch(names[0]), "first") != 0) return 2;
  _putenv_s(names[1], "late");
  if (d3d8_EnvSwitch(names[1]) != nullptr) return 3;
  // The 65th name finds every slot taken: the environment is read on each call.
  _putenv_s(names[64], "one");
  if (std::strcmp(d3d8_EnvSwitch(names[64]), "one") != 0) return 4;
  // Name 64 was already looked up with "one"; seeing "two" next shows that the lookup did not push
  // out an older slot to cache it.
  _putenv_s(names[64], "two");
  if (std::strcmp(d3d8_EnvSwitch(names[64]), "two") != 0) return 5;
  return 0;
}

// Needs a fresh process, since the slots are filled once and stay filled. Exit codes 2 and 3 point
// to the cached names, 4 and 5 to the uncached one.
TEST(EnvSwitch, SixtyFifthNameReadsTheEnvironmentEachTime) {
  kvtest::ChildResult r = kvtest::RunChild("D3dSwitchSlots");
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
}

}  // namespace
