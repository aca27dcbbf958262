// Executable memory of a code module: chunks of whole pages from the system. A chunk's pages are
// writable while code is copied in and executable (never both) once the module is finalized.
#include "dsp/jit/jit_local.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Puts finished machine code into pages taken from the system and switches them between writable
// and executable. dsp_JitCodeMemoryPlace appends code to the newest chunk and leaves it writable,
// so dsp_JitCodeMemoryProtect has to run before that code is called. In each chunk protected_up_to
// is the border: pages below it are executable, pages from it on are writable. After
// dsp_JitCodeMemoryRelease no address returned by Place may be used.
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr size_t kAlignment = 16;

size_t PageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

uint8_t* MapPages(size_t size) {
#ifdef _WIN32
  void* memory = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  return static_cast<uint8_t*>(memory);
#else
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, not null; the caller tests for null on both platforms.
  return memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
#endif
}

void UnmapPages(uint8_t* base, size_t size) {
#ifdef _WIN32
  (void)size;
  VirtualFree(base, 0, MEM_RELEASE);
#else
  munmap(base, size);
#endif
}

bool ProtectPages(uint8_t* base, size_t size, bool executable) {
#ifdef _WIN32
  DWORD old = 0;
  if (!VirtualProtect(base, size, executable ? PAGE_EXECUTE_READ : PAGE_READWRITE, &old)) {
    return false;
  }
  if (executable) FlushInstructionCache(GetCurrentProcess(), base, size);
  return true;
#else
  return mprotect(base, size, executable ? (PROT_READ | PROT_EXEC) : (PROT_READ | PROT_WRITE)) == 0;
#endif
}

}  // namespace

uint8_t* dsp_JitCodeMemoryPlace(JitModule* module, const uint8_t* code, size_t size) {
  const size_t page = PageSize();
  JitCodeChunk* chunk = module->chunks.empty() ? nullptr : &module->chunks.back();
  size_t start = chunk ? (chunk->used + kAlignment - 1) & ~(kAlignment - 1) : 0;
  if (!chunk || start + size > chunk->size) {
    // A request over 1 MiB is rounded up to whole pages: with 4096-byte pages, 1048577 bytes take
    // 257 pages. The free rest of the previous chunk stays unused, since only the last chunk is
    // looked at.
    const size_t bytes = size > kChunkBytes ? (size + page - 1) / page * page : kChunkBytes;
    uint8_t* base = MapPages(bytes);
    if (!base) dsp_JitFatal("cannot obtain executable memory");
    module->chunks.push_back(JitCodeChunk{base, bytes, 0, 0});
    chunk = &module->chunks.back();
    start = 0;
  }
  // The page holding start may already be executable: make the pages written here writable.
  if (start < chunk->protected_up_to) {
    // With 4096-byte pages, used 5000 and protected_up_to 8192, start is 5008 and the page at 4096
    // turns writable. Earlier code in that page cannot run until the next
    // dsp_JitCodeMemoryProtect.
    const size_t first_page = start / page * page;
    if (!ProtectPages(chunk->base + first_page, chunk->protected_up_to - first_page, false)) {
      dsp_JitFatal("cannot make code memory writable");
    }
    chunk->protected_up_to = first_page;
  }
  std::memcpy(chunk->base + start, code, size);
  chunk->used = start + size;
  return chunk->base + start;
}

void dsp_JitCodeMemoryProtect(JitModule* module) {
  const size_t page = PageSize();
  for (JitCodeChunk& chunk : module->chunks) {
    const size_t end = (chunk.used + page - 1) / page * page;
    if (end <= chunk.protected_up_to) continue;
    if (!ProtectPages(chunk.base + chunk.protected_up_to, end - chunk.protected_up_to, true)) {
      dsp_JitFatal("cannot make code memory executable");
    }
    chunk.protected_up_to = end;
  }
}

void dsp_JitCodeMemoryRelease(JitModule* module) {
  for (const JitCodeChunk& chunk : module->chunks) UnmapPages(chunk.base, chunk.size);
  module->chunks.clear();
}
