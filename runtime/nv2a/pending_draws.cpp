// Stand-ins for what the draw translation, the overlay upload, the image blit and the aliasing
// of colour and depth surfaces will do, none of which is built yet: a closed BEGIN_END block
// draws nothing, no overlay shows, the blit has nothing to draw into and no surface is converted. Each keeps the name and signature of the real
// function, so that the real ones replace this file.
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_FlushDraw() {}

void nv2a_ImageBlit() {}

int nv2a_ComposePvideoOverlay(const PgraphSurface*) {
  return 0;
}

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
