/* The compatibility compiler: a D3DCompile export over vkd3d-shader, loaded by the host device
 * under Wine (whose own compiler rejects most of the device's shaders). Built from sources
 * fetched at setup time; see runtime/d3d/compat/CMakeLists.txt. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "vkd3d_shader.h"

/* vkd3d-common's debug channel reads its level from this variable. */
const char* const vkd3d_dbg_env_name = "VKD3D_SHADER_DEBUG";

/* ID3DBlob, written out here so the shim needs no Direct3D headers. */
typedef struct ShimBlob ShimBlob;
/* The order is the binary interface: the three IUnknown methods, then the two of the blob. Callers
   reach them by position, so entries must not be moved. */
typedef struct ShimBlobVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(ShimBlob* self, REFIID iid, void** out);
  ULONG(STDMETHODCALLTYPE* AddRef)(ShimBlob* self);
  ULONG(STDMETHODCALLTYPE* Release)(ShimBlob* self);
  void*(STDMETHODCALLTYPE* GetBufferPointer)(ShimBlob* self);
  SIZE_T(STDMETHODCALLTYPE* GetBufferSize)(ShimBlob* self);
} ShimBlobVtbl;
/* The table pointer has to come first, as COM expects. The data follows the header in the same
   allocation, so a single free releases everything. */
struct ShimBlob {
  const ShimBlobVtbl* vtbl;
  LONG refs;
  SIZE_T size;
  unsigned char bytes[];
};

/* {8BA5FB08-5195-40E2-AC58-0D989C3A0102}: IID_ID3D10Blob (ID3DBlob). */
static const GUID kBlobIid = {
    0x8ba5fb08, 0x5195, 0x40e2, {0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01, 0x02}};
static const GUID kUnknownIid = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

static ULONG STDMETHODCALLTYPE BlobAddRef(ShimBlob* self) {
  return (ULONG)InterlockedIncrement(&self->refs);
}
static ULONG STDMETHODCALLTYPE BlobRelease(ShimBlob* self) {
  /* The new count is kept in a local, because the object may be gone by the time it is returned. */
  LONG left = InterlockedDecrement(&self->refs);
  if (left == 0) free(self);
  return (ULONG)left;
}
/* A match hands out another reference that the caller must release; an unknown interface sets the
   result to null. */
static HRESULT STDMETHODCALLTYPE BlobQueryInterface(ShimBlob* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualGUID(iid, &kBlobIid) || IsEqualGUID(iid, &kUnknownIid)) {
    BlobAddRef(self);
    *out = self;
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}
static void* STDMETHODCALLTYPE BlobPointer(ShimBlob* self) {
  return self->bytes;
}
static SIZE_T STDMETHODCALLTYPE BlobSize(ShimBlob* self) {
  return self->size;
}
static const ShimBlobVtbl kBlobVtbl = {BlobQueryInterface, BlobAddRef, BlobRelease, BlobPointer,
                                       BlobSize};

static ShimBlob* MakeBlob(const void* bytes, SIZE_T size) {
  /* The extra byte holds a terminator that size does not count, so messages can also be read as C
     strings. */
  ShimBlob* blob = (ShimBlob*)malloc(sizeof(ShimBlob) + size + 1);
  if (!blob) return NULL;
  blob->vtbl = &kBlobVtbl;
  /* The first reference belongs to whoever receives the blob. */
  blob->refs = 1;
  blob->size = size;
  /* An empty blob may come with a null source, which memcpy must not be given. */
  if (size) memcpy(blob->bytes, bytes, size);
  blob->bytes[size] = 0;
  return blob;
}

/* vkd3d-shader has no isnan/isfinite; the device's generated shaders use them. The definitions
 * come before the caller's text, only for texts that name them (vkd3d ignores #line, so their
 * messages count two lines more). */
static const char kPrelude[] =
    "#define isnan(x) ((x) != (x))\n"
    "#define isfinite(x) (abs(x) <= 3.402823466e+38)\n";

/* A plain substring search, so a name inside a comment or a longer identifier counts too; the cost
   is two unused macros. Adding length to i, not subtracting it from size, keeps a text shorter
   than the word from wrapping around. */
static int Mentions(const char* text, SIZE_T size, const char* word) {
  SIZE_T length = strlen(word);
  for (SIZE_T i = 0; i + length <= size; ++i)
    if (text[i] == word[0] && memcmp(text + i, word, length) == 0) return 1;
  return 0;
}

/* Laid out like D3D_SHADER_MACRO: callers pass an array that ends with a null Name. */
typedef struct D3DMacro {
  const char* Name;
  const char* Definition;
} D3DMacro;

/* These bits have the values of the matching D3DCOMPILE flags, since callers pass them in flags1. */
#define SHIM_PACK_MATRIX_ROW_MAJOR (1u << 3)
#define SHIM_PACK_MATRIX_COLUMN_MAJOR (1u << 4)
#define SHIM_ENABLE_BACKWARDS_COMPATIBILITY (1u << 12)

/* Copies the source, translates macros and flags into vkd3d-shader's structures, compiles, and
   returns the results as blobs. The include handler and flags2 are ignored, as are flags1 bits
   other than the three above. */
HRESULT WINAPI D3DCompile(const void* data, SIZE_T size, const char* sourceName,
                          const D3DMacro* defines, void* include, const char* entry,
                          const char* profile, UINT flags1, UINT flags2, ShimBlob** code,
                          ShimBlob** errors) {
  (void)include;
  (void)flags2;
  /* Cleared before the argument check, so a caller can test or release both pointers after any
     failure. */
  if (code) *code = NULL;
  if (errors) *errors = NULL;
  if (!data || !profile || !code) return E_INVALIDARG;

  SIZE_T preludeLength =
      Mentions((const char*)data, size, "isnan") || Mentions((const char*)data, size, "isfinite")
          ? sizeof(kPrelude) - 1
          : 0;
  /* The source comes with a length and may lack a terminator, so prelude and text are joined in a
     buffer that adds one. */
  char* text = (char*)malloc(preludeLength + size + 1);
  if (!text) return E_OUTOFMEMORY;
  memcpy(text, kPrelude, preludeLength);
  memcpy(text + preludeLength, data, size);
  text[preludeLength + size] = 0;

  unsigned int macroCount = 0;
  if (defines)
    while (defines[macroCount].Name) ++macroCount;
  struct vkd3d_shader_macro* macros = NULL;
  if (macroCount) {
    /* Only the array is allocated; the names and values still point at the caller's strings, which
       are used just during the compile. */
    macros = (struct vkd3d_shader_macro*)calloc(macroCount, sizeof(*macros));
    if (!macros) {
      free(text);
      return E_OUTOFMEMORY;
    }
    for (unsigned int i = 0; i < macroCount; ++i) {
      macros[i].name = defines[i].Name;
      macros[i].value = defines[i].Definition;
    }
  }

  /* Room for all three: the API version is always set, and matrix order and compatibility are
     added when asked for. */
  struct vkd3d_shader_compile_option options[3];
  unsigned int optionCount = 0;
  options[optionCount].name = VKD3D_SHADER_COMPILE_OPTION_API_VERSION;
  options[optionCount++].value = VKD3D_SHADER_API_VERSION_1_14;
  if (flags1 & (SHIM_PACK_MATRIX_ROW_MAJOR | SHIM_PACK_MATRIX_COLUMN_MAJOR)) {
    options[optionCount].name = VKD3D_SHADER_COMPILE_OPTION_PACK_MATRIX_ORDER;
    /* If both packing bits are set, row major wins. */
    options[optionCount++].value = (flags1 & SHIM_PACK_MATRIX_ROW_MAJOR)
                                       ? VKD3D_SHADER_COMPILE_OPTION_PACK_MATRIX_ROW_MAJOR
                                       : VKD3D_SHADER_COMPILE_OPTION_PACK_MATRIX_COLUMN_MAJOR;
  }
  if (flags1 & SHIM_ENABLE_BACKWARDS_COMPATIBILITY) {
    options[optionCount].name = VKD3D_SHADER_COMPILE_OPTION_BACKWARD_COMPATIBILITY;
    options[optionCount++].value = VKD3D_SHADER_COMPILE_OPTION_BACKCOMPAT_MAP_SEMANTIC_NAMES;
  }

  struct vkd3d_shader_preprocess_info preprocess;
  memset(&preprocess, 0, sizeof(preprocess));
  preprocess.type = VKD3D_SHADER_STRUCTURE_TYPE_PREPROCESS_INFO;
  preprocess.macros = macros;
  preprocess.macro_count = macroCount;

  struct vkd3d_shader_hlsl_source_info hlsl;
  memset(&hlsl, 0, sizeof(hlsl));
  hlsl.type = VKD3D_SHADER_STRUCTURE_TYPE_HLSL_SOURCE_INFO;
  /* The structures are chained through next, from info to hlsl to preprocess, so all three have to
     stay alive until the compile returns. */
  hlsl.next = &preprocess;
  hlsl.entry_point = entry ? entry : "main";
  hlsl.profile = profile;

  struct vkd3d_shader_compile_info info;
  memset(&info, 0, sizeof(info));
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  info.next = &hlsl;
  info.source.code = text;
  /* The terminator is left out of the size. */
  info.source.size = preludeLength + size;
  info.source_type = VKD3D_SHADER_SOURCE_HLSL;
  /* Shader models 1 to 3 are the legacy bytecode; everything newer is DXBC/TPF. */
  info.target_type = (profile[0] && profile[1] == 's' && profile[2] == '_' && profile[3] >= '1' &&
                      profile[3] <= '3')
                         ? VKD3D_SHADER_TARGET_D3D_BYTECODE
                         : VKD3D_SHADER_TARGET_DXBC_TPF;
  info.options = options;
  info.option_count = optionCount;
  info.log_level = VKD3D_SHADER_LOG_INFO;
  info.source_name = sourceName ? sourceName : "source";

  struct vkd3d_shader_code output;
  /* Zeroed so that it can be freed at the end even when the compile fails without filling it. */
  memset(&output, 0, sizeof(output));
  char* messages = NULL;
  int result = vkd3d_shader_compile(&info, &output, &messages);
  free(text);
  free(macros);

  HRESULT hr = S_OK;
  /* Messages are passed on after a successful compile too, for instance warnings, so callers have
     to release the blob on both paths. */
  if (messages && messages[0] && errors) *errors = MakeBlob(messages, strlen(messages));
  vkd3d_shader_free_messages(messages);
  /* Negative results are errors. Out of memory and not implemented keep their own HRESULT, and the
     rest become E_FAIL. */
  if (result < 0) {
    hr = result == VKD3D_ERROR_OUT_OF_MEMORY
             ? E_OUTOFMEMORY
             : (result == VKD3D_ERROR_NOT_IMPLEMENTED ? E_NOTIMPL : E_FAIL);
  } else {
    *code = MakeBlob(output.code, output.size);
    if (!*code) hr = E_OUTOFMEMORY;
  }
  /* The blob holds its own copy, so vkd3d's buffer can go, and vkd3d's own function has to free
     it. */
  vkd3d_shader_free_shader_code(&output);
  return hr;
}
