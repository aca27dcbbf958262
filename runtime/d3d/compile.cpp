// The HLSL compile service with its once-per-process compiler choice, the shader disk cache of
// generated shaders, and the switch reader of the host device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"

namespace {

// Turns HLSL text into bytecode and keeps the results on disk between runs. A cached compile
// hashes the text and everything else that shapes the bytecode into a key, looks for a file under
// that key, and only on a miss runs the compiler and stores what it made. Load, store and delete
// build their file name through the same path function, so one environment switch turns all three
// off. The compiler pointer is settled by a one-time initialisation that must run before the
// pointer is used.
constexpr uint32_t kSwitchSlots = 64;
// An entry is free while name is null. A null value under a set name records that the variable was
// absent, so absence is remembered too.
struct SwitchSlot {
  const char* name;
  const char* value;
};
SwitchSlot g_switches[kSwitchSlots];

using CompileFunction = decltype(&D3DCompile);
// Starts at the imported compiler, so the paths of ChooseCompiler that give up leave it untouched.
CompileFunction g_compile = &D3DCompile;
INIT_ONCE g_compilerOnce = INIT_ONCE_STATIC_INIT;

// The last backslash of the program path must stand at this index or lower, so that
// "compat\d3dcompiler_47_native.dll" after it still fits in 260 characters.
constexpr size_t kLastCompatBackslash = 226;
constexpr wchar_t kCompatCompiler[] = L"compat\\d3dcompiler_47_native.dll";

// Returns TRUE even when the compatibility compiler can't be had: FALSE would leave the INIT_ONCE
// unfinished, and the next compile would repeat the whole search.
BOOL CALLBACK ChooseCompiler(PINIT_ONCE, PVOID, PVOID*) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    host_PreviewLog("shader-compiler", "native Windows system D3DCompile retained");
    return TRUE;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result equal to the buffer size means the path was cut short, so it can't be used to find
  // the folder.
  if (length == 0 || length >= MAX_PATH) {
    error = GetLastError();
  } else {
    wchar_t* slash = std::wcsrchr(path, L'\\');
    // The copied name is 33 characters with its terminator: a backslash at 226 puts it at 227 to
    // 259, the last place in the buffer.
    if (slash == nullptr || static_cast<size_t>(slash - path) > kLastCompatBackslash) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
    } else {
      std::wmemcpy(slash + 1, kCompatCompiler, sizeof kCompatCompiler / sizeof(wchar_t));
      // The altered search path makes Windows look for the library's own dependencies in its
      // folder instead of the program's.
      HMODULE library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (library != nullptr) {
        auto compile = reinterpret_cast<CompileFunction>(
            reinterpret_cast<void*>(GetProcAddress(library, "D3DCompile")));
        if (compile != nullptr) {
          g_compile = compile;
          host_PreviewLog("shader-compiler", "Wine SDK native D3DCompile loaded");
          return TRUE;
        }
        // FreeLibrary may overwrite the thread's last error, so it is saved here and put back for
        // the shared read below.
        error = GetLastError();
        FreeLibrary(library);
        SetLastError(error);
      }
    }
    error = GetLastError();
  }
  host_PreviewLog("shader-compiler",
                  "Wine compatibility compiler unavailable (error=%lu); using system compiler",
                  static_cast<unsigned long>(error));
  return TRUE;
}

// Which compiler ChooseCompiler takes, without loading it: cached bytecode of one compiler is
// never handed to a process that would compile with the other (Wine's own compiler gets some
// shaders wrong, which is why the compatibility compiler exists).
const char* CompilerTag() {
  // Worked out on the first call and then fixed for the process, so its keys stay consistent while
  // it runs.
  static const char* const tag = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return "system";
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = length > 0 && length < MAX_PATH ? std::wcsrchr(path, L'\\') : nullptr;
    if (slash == nullptr || static_cast<size_t>(slash - path) > kLastCompatBackslash) {
      return "wine-system";
    }
    std::wmemcpy(slash + 1, kCompatCompiler, sizeof kCompatCompiler / sizeof(wchar_t));
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? "wine-compat"
               : "wine-system";
  }();
  return tag;
}

constexpr uint32_t kCacheMagic = 0x4B564353;  // "SCVK"
// Version 2 adds the bytecode's check value: files of version 1 are deleted on their first load
// and written again after the compile.
constexpr uint32_t kCacheVersion = 2;
// Limits how much memory a damaged length field can make the loader request.
constexpr uint64_t kCacheMaxBlob = 0x1000000;

#pragma pack(push, 1)
// This is the on-disk layout, packed to 4 + 4 + 3 x 8 = 32 bytes. A change to it needs a new
// kCacheVersion, or old files would be misread.
struct CacheHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t key;
  uint64_t length;
  uint64_t blobHash;  // d3d8_ShaderCacheBlobHash of the bytecode that follows
};
#pragma pack(pop)
static_assert(sizeof(CacheHeader) == 32);

}  // namespace

const char* d3d8_EnvSwitch(const char* name) {
  if (name == nullptr) return nullptr;
  uintptr_t address = reinterpret_cast<uintptr_t>(name);
  // Hashes the pointer, not the text. Address 0x12340 gives 0x1234 ^ 0x12 = 0x1226, and modulo 64
  // that is slot 38.
  uint32_t slot = static_cast<uint32_t>(((address >> 4) ^ (address >> 12)) % kSwitchSlots);
  for (uint32_t probe = 0; probe < kSwitchSlots; ++probe) {
    SwitchSlot& entry = g_switches[(slot + probe) % kSwitchSlots];
    if (entry.name == name) return entry.value;
    // Entries are never removed, so the first free slot proves the name isn't stored further
    // along.
    if (entry.name == nullptr) {
      // The value is copied: the environment's own string goes away when the variable changes.
      const char* value = std::getenv(name);
      entry.value = value != nullptr ? _strdup(value) : nullptr;
      entry.name = name;
      return entry.value;
    }
  }
  return std::getenv(name);
}

HRESULT d3d8_CompileHlsl(const void* text, size_t length, const char* sourceName,
                         const D3D_SHADER_MACRO* defines, ID3DInclude* include, const char* entry,
                         const char* profile, UINT flags1, UINT flags2, ID3DBlob** code,
                         ID3DBlob** errors) {
  InitOnceExecuteOnce(&g_compilerOnce, ChooseCompiler, nullptr, nullptr);
  return g_compile(text, length, sourceName, defines, include, entry, profile, flags1, flags2, code,
                   errors);
}

HRESULT d3d8_CompileHlslCached(const char* kind, const void* text, size_t length,
                               const char* sourceName, const D3D_SHADER_MACRO* defines,
                               const char* entry, const char* profile, ID3DBlob** code,
                               ID3DBlob** errors, uint64_t* cacheKey) {
  // The entry point, the macros and the compiler change the bytecode as the text does: all join
  // the key.
  std::string variant = std::string(profile) + '|' + entry + '|' + CompilerTag();
  // The list ends at an entry with a null Name. For profile ps_5_0, entry main, the system
  // compiler and FOG=1, the variant is "ps_5_0|main|system|FOG=1".
  for (const D3D_SHADER_MACRO* d = defines; d != nullptr && d->Name != nullptr; ++d) {
    variant += '|';
    variant += d->Name;
    variant += '=';
    variant += d->Definition != nullptr ? d->Definition : "";
  }
  const uint64_t key = d3d8_ShaderCacheKey(text, length, variant.c_str());
  // Set before the lookup, so the caller has the key on a hit, a miss or a failed compile.
  if (cacheKey != nullptr) *cacheKey = key;
  if (errors != nullptr) *errors = nullptr;
  // Any other result, including a failed blob allocation, falls through to a normal compile.
  if (d3d8_ShaderCacheLoad(kind, key, code) == 0 && *code != nullptr) return S_OK;
  // The flags and include handler are constants here, which is why they don't join the key; making
  // them variable would mean adding them.
  const HRESULT hr = d3d8_CompileHlsl(text, length, sourceName, defines, nullptr, entry, profile, 0,
                                      0, code, errors);
  if (SUCCEEDED(hr) && *code != nullptr) d3d8_ShaderCacheStore(kind, key, *code);
  return hr;
}

// The text is hashed by length and needs no terminator, while the second string runs to its zero
// and may be null. Changing any step here gives every shader a new key, so existing files would no
// longer be found.
uint64_t d3d8_ShaderCacheKey(const void* text, size_t length, const char* profile) {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = 0x14650FB0739D0383ull;
  const auto* bytes = static_cast<const uint8_t*>(text);
  for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * kPrime;
  for (const char* p = profile; p != nullptr && *p != 0; ++p)
    h = (h ^ static_cast<uint8_t>(*p)) * kPrime;
  return (h ^ 1) * kPrime;
}

// Stored in each file's header, so a change to this calculation makes existing files fail their
// check.
uint64_t d3d8_ShaderCacheBlobHash(const void* bytes, size_t length) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

bool d3d8_ShaderCachePath(char (&path)[MAX_PATH], const char* kind, uint64_t key) {
  static const char kDisable[] = "KESTRION_DISABLE_SHADER_DISK_CACHE";
  // Only the variable's presence counts: setting it to 0 also turns the cache off.
  if (d3d8_EnvSwitch(kDisable) != nullptr) return false;
  char local[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
  // Zero means no usable value; a value too long for the buffer returns the size it needs, which
  // is 260 or more.
  if (length < 1 || length > MAX_PATH - 1) return false;
  char folder[MAX_PATH];
  int n = std::snprintf(folder, sizeof folder, "%s\\KestrionVelko", local);
  if (n < 0 || n >= MAX_PATH) return false;
  // The result is ignored because the call also fails when the folder exists. It makes one level
  // at a time, so this parent must come before the cache folder.
  CreateDirectoryA(folder, nullptr);
  char cache[MAX_PATH];
  n = std::snprintf(cache, sizeof cache, "%s\\shader-cache-v1", folder);
  if (n < 0 || n >= MAX_PATH) return false;
  CreateDirectoryA(cache, nullptr);
  // Kind ps with key 0x1A2B ends in "ps-0000000000001A2B.bin".
  n = std::snprintf(path, MAX_PATH, "%s\\%s-%016llX.bin", cache, kind,
                    static_cast<unsigned long long>(key));
  return n >= 0 && n < MAX_PATH;
}

HRESULT d3d8_ShaderCacheLoad(const char* kind, uint64_t key, ID3DBlob** blob) {
  if (blob == nullptr) return 1;
  *blob = nullptr;
  char path[MAX_PATH];
  if (!d3d8_ShaderCachePath(path, kind, key)) return 1;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 1;
  CacheHeader header{};
  bool whole = std::fread(&header, 1, sizeof header, file) == sizeof header;
  ID3DBlob* body = nullptr;
  if (whole && header.magic == kCacheMagic && header.version == kCacheVersion &&
      header.key == key && header.length >= 1 && header.length <= kCacheMaxBlob) {
    HRESULT hr = D3DCreateBlob(static_cast<SIZE_T>(header.length), &body);
    // The header was valid, so the file is kept: lack of memory says nothing about its contents.
    if (FAILED(hr) || body == nullptr) {
      std::fclose(file);
      return FAILED(hr) ? hr : kD3dOutOfMemory;
    }
    size_t got = std::fread(body->GetBufferPointer(), 1, static_cast<size_t>(header.length), file);
    // The file must end exactly after the bytecode: with length 100 it has to be 132 bytes. feof
    // tells a true end from a read error.
    if (got == header.length && std::fgetc(file) == EOF && std::feof(file)) {
      // The driver takes damaged bytecode without a word and draws whatever it says.
      if (d3d8_ShaderCacheBlobHash(body->GetBufferPointer(), got) == header.blobHash) {
        std::fclose(file);
        *blob = body;
        return 0;
      }
      host_PreviewLog("shader-cache", "%s-%016llX failed its check; deleted, compiling again",
                      kind, static_cast<unsigned long long>(key));
    }
  }
  if (body != nullptr) body->Release();
  // Closed before the delete, since Windows won't normally delete a file that is still open.
  std::fclose(file);
  DeleteFileA(path);
  return 1;
}

void d3d8_ShaderCacheStore(const char* kind, uint64_t key, ID3DBlob* blob) {
  char path[MAX_PATH];
  // An empty blob is never written, because the loader rejects a length of 0.
  if (blob == nullptr || blob->GetBufferSize() == 0 || !d3d8_ShaderCachePath(path, kind, key))
    return;
  char temporary[MAX_PATH];
  // The process id keeps two processes storing the same shader from writing into one temporary
  // file. It lies beside the final file, so the move is a rename within one folder.
  int n = std::snprintf(temporary, sizeof temporary, "%s.tmp-%lu", path,
                        static_cast<unsigned long>(GetCurrentProcessId()));
  if (n < 0 || n >= MAX_PATH) return;
  FILE* file = std::fopen(temporary, "wb");
  if (file == nullptr) return;
  CacheHeader header{kCacheMagic, kCacheVersion, key, blob->GetBufferSize(),
                     d3d8_ShaderCacheBlobHash(blob->GetBufferPointer(), blob->GetBufferSize())};
  // The flush brings out write errors still hidden in the stream's buffer, so an incomplete file
  // isn't moved into place.
  bool written = std::fwrite(&header, 1, sizeof header, file) == sizeof header &&
                 std::fwrite(blob->GetBufferPointer(), 1, blob->GetBufferSize(), file) ==
                     blob->GetBufferSize() &&
                 std::fflush(file) == 0;
  std::fclose(file);
  if (!written || !MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    DeleteFileA(temporary);
}

void d3d8_ShaderCacheDelete(const char* kind, uint64_t key) {
  char path[MAX_PATH];
  // With the cache switched off no path is formed, so an existing file stays where it is.
  if (d3d8_ShaderCachePath(path, kind, key)) DeleteFileA(path);
}
