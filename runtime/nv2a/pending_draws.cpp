// Stand-ins for what the draw translation, the overlay upload, the image blit and the gameplay
// captures will do, none of which is built yet: a closed BEGIN_END block draws nothing, no
// overlay shows, the blit has nothing to draw into and nothing is captured. Each keeps the name and signature of the real
// function, so that the real ones replace this file.
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_FlushDraw() {}

void nv2a_ImageBlit() {}

// The gameplay captures: nothing is captured after a write into a surface.
void nv2a_CapturePostPdaPendingWrite(const char*) {}

int nv2a_ComposePvideoOverlay(const PgraphSurface*) {
  return 0;
}

// The translator's vertex-shader handle is made by the draw translation; until it exists it is
// never created.
void nv2a_DeleteTranslatorVertexShader() {}
