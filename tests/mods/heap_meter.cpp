// Replaces the program's operator new and delete with counting ones over malloc and free. Each
// block carries its size in a header of 16 bytes, which keeps the alignment malloc gives.
#include "tests/mods/heap_meter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kHeader = 16;
// Counts the bytes callers asked for, without the 16 of the header, so it matches request sizes
// and not what malloc takes.
std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_cap{0};

// Adds the size to g_held before testing the cap, so two threads cannot both pass on the same free
// room. With 90 held and a cap of 100, a request for 20 makes 110, is taken back and gives null.
void* Allocate(size_t bytes) {
  const size_t cap = g_cap.load(std::memory_order_relaxed);
  const size_t held = g_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  // Without the second test a size near SIZE_MAX would wrap when the header is added, and malloc
  // would return a tiny block.
  if ((cap != 0 && held > cap) || bytes > SIZE_MAX - kHeader) {
    g_held.fetch_sub(bytes, std::memory_order_relaxed);
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (block == nullptr) {
    g_held.fetch_sub(bytes, std::memory_order_relaxed);
    return nullptr;
  }
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once another thread has stored a peak at
  // least as high.
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  *reinterpret_cast<size_t*>(block) = bytes;
  return block + kHeader;
}

// Takes only pointers from Allocate, since it reads the size from the 16 bytes before them.
void Release(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  g_held.fetch_sub(*reinterpret_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

void* AllocateOrThrow(size_t bytes) {
  // A request for zero bytes counts as one, and the cap applies to it.
  void* pointer = Allocate(bytes == 0 ? 1 : bytes);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

namespace kvtest {

size_t HeapHeld() {
  return g_held.load(std::memory_order_relaxed);
}
size_t HeapPeak() {
  return g_peak.load(std::memory_order_relaxed);
}
void ResetHeapPeak() {
  g_peak.store(g_held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
void SetHeapCap(size_t bytes) {
  g_cap.store(bytes, std::memory_order_relaxed);
}

}  // namespace kvtest

void* operator new(size_t bytes) {
  return AllocateOrThrow(bytes);
}
void* operator new[](size_t bytes) {
  return AllocateOrThrow(bytes);
}
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  return Allocate(bytes == 0 ? 1 : bytes);
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
  return Allocate(bytes == 0 ? 1 : bytes);
}
void operator delete(void* pointer) noexcept {
  Release(pointer);
}
void operator delete[](void* pointer) noexcept {
  Release(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
  Release(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
  Release(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  Release(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  Release(pointer);
}
