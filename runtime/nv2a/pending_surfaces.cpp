// Stand-ins for the surface side the draws call until the 3D-class surface work is here: the
// lookup of the colour cache, a binding that keeps the targets as they are (and so no depth-copy
// source), no mirroring of immediate quads into guest memory and no resolve notes.
#include "runtime/nv2a/nv2a_internal.h"

PgraphSurface* nv2a_FindColorSurface(uint32_t offset) {
  for (PgraphSurface& entry : nv2a_Surfaces.color) {
    if (entry.inUse != 0 && entry.offset == offset) return &entry;
  }
  return nullptr;
}

PgraphZetaSurface* nv2a_BindDrawSurfaces(bool) {
  return nullptr;
}

void nv2a_MirrorImmediateQuad(const float*, uint32_t) {}

void nv2a_NoteResolve(const char*) {}
