// What the files of the host device share beyond the public header.
#pragma once

#include "runtime/d3d/d3d.h"

// Device slots 1 and 2: the count in the device state; the last release tears the device down.
ULONG d3d8_DeviceAddRefImpl();
ULONG d3d8_DeviceReleaseImpl();

// The recorded stream-0 vertex buffer with its stride, index buffer with its base vertex, and
// the texture of each stage (kept across device creations).
struct HostBindings {
  HostVertexBuffer* stream0;
  uint32_t stride;
  HostIndexBuffer* indices;
  uint32_t baseVertex;
  HostTexture* textures[4];
};
HostBindings& d3d8_Bindings();
