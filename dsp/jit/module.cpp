// Code modules: anonymous functions declared, compiled from a builder (SSA resolution, register
// allocation, x86-64 emission), placed in the module's code memory and made executable together.
#include "dsp/jit/jit_local.h"

#include <new>

namespace {

// Keeps a table of functions addressed by index and takes each from declared to defined to
// finalized. Declaring reserves a null entry, defining runs the builder through the compile steps
// and stores the placed address, and finalizing protects the code memory and marks the defined
// entries, after which their addresses can be asked for. The functions and finalized lists run in
// parallel under the same index.
JitModule* NewModule(const JitCpuFeatures& features) {
  JitModule* module = new (std::nothrow) JitModule();
  if (!module) dsp_JitFatal("out of memory creating the code module");
  module->features = features;
  return module;
}

}  // namespace

JitModule* dsp_JitModuleCreate() {
  return NewModule(dsp_JitDetectCpuFeatures());
}

JitModule* dsp_JitModuleCreateWithFeatures(const JitCpuFeatures& features) {
  const JitCpuFeatures host = dsp_JitDetectCpuFeatures();
  // Starts with everything off and keeps what is both requested and present on this CPU, so a
  // caller can turn a feature off but cannot turn on one the host lacks.
  JitCpuFeatures used{};
  used.lzcnt = features.lzcnt && host.lzcnt;
  used.bmi2 = features.bmi2 && host.bmi2;
  return NewModule(used);
}

void dsp_JitModuleDestroy(JitModule* module) {
  if (!module) return;
  dsp_JitCodeMemoryRelease(module);
  delete module;
}

uint32_t dsp_JitDeclareFunction(JitModule* module) {
  module->functions.push_back(nullptr);
  module->finalized.push_back(0);
  return static_cast<uint32_t>(module->functions.size() - 1);
}

void dsp_JitDefineFunction(JitModule* module, uint32_t function, JitBuilder* builder) {
  if (function >= module->functions.size()) dsp_JitFatal("define of an undeclared function");
  if (module->functions[function]) dsp_JitFatal("function defined twice");
  dsp_JitResolveSsa(builder);
  dsp_JitAllocateRegisters(builder);
  dsp_JitEmitX64(builder, module->features, &module->code);
  module->functions[function] =
      dsp_JitCodeMemoryPlace(module, module->code.data(), module->code.size());
  module->code_bytes += module->code.size();
  // Begins the builder again with its own signature, ready for the next function.
  dsp_JitBegin(builder, builder->signature);
}

void dsp_JitFinalizeDefinitions(JitModule* module) {
  dsp_JitCodeMemoryProtect(module);
  for (size_t i = 0; i < module->functions.size(); ++i) {
    // An entry declared but not defined stays unfinalized, so asking for its address still fails.
    if (module->functions[i]) module->finalized[i] = 1;
  }
}

const void* dsp_JitFunctionAddress(const JitModule* module, uint32_t function) {
  if (function >= module->functions.size() || !module->finalized[function]) {
    dsp_JitFatal("address of a function that is not defined and finalized");
  }
  return module->functions[function];
}

size_t dsp_JitModuleCodeBytes(const JitModule* module) {
  return module->code_bytes;
}

size_t dsp_JitModuleReservedBytes(const JitModule* module) {
  size_t total = 0;
  for (const JitCodeChunk& chunk : module->chunks) total += chunk.size;
  return total;
}
