// Stand-ins for what the aliasing of colour and depth surfaces will do, which is not built yet:
// no surface is converted. Each keeps the name and signature of the real function, so that the
// real ones replace this file.
#include "runtime/nv2a/nv2a_internal.h"

// The aliasing of colour and depth surfaces: a bound zeta keeps its own contents and no draw
// takes its depth from a zeta surface sampled as a texture.
void nv2a_AliasColorToZeta(PgraphZetaSurface*) {}

PgraphZetaSurface* nv2a_FindDepthCopySource(PgraphSurface*) {
  return nullptr;
}

// The depth-copy scratch target and the texture cache come with the textures; until then
// neither is ever created.
void nv2a_ReleaseDepthCopyScratch() {}

void nv2a_ReleaseTextureCache() {}
