// Stand-ins for what the draw translation, the gameplay captures and the aliasing of colour and
// depth surfaces will do, none of which is built yet: a closed BEGIN_END block draws nothing,
// nothing is captured and no surface is converted. Each keeps the name and signature of the real
// function, so that the real ones replace this file.
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_FlushDraw() {}

// The gameplay captures: nothing is captured after a write into a surface.
void nv2a_CapturePostPdaPendingWrite(const char*) {}

// The aliasing of colour and depth surfaces: a bound zeta keeps its own contents and no draw
// takes its depth from a zeta surface sampled as a texture.
void nv2a_AliasColorToZeta(PgraphZetaSurface*) {}

PgraphZetaSurface* nv2a_FindDepthCopySource(PgraphSurface*) {
  return nullptr;
}

// The depth-copy scratch target, the texture cache and the translator's vertex-shader handle
// are made by the draw translation; until it exists none of them is ever created.
void nv2a_ReleaseDepthCopyScratch() {}

void nv2a_ReleaseTextureCache() {}

void nv2a_DeleteTranslatorVertexShader() {}
