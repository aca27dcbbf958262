// The host device's presentation, target and capture entries that the translator calls, declared
// here until the device's own header carries them (the same declarations).
#pragma once

#include "runtime/d3d/d3d.h"

void d3d8_PresentFrame();
void d3d8_SetPresentSite(int32_t site);
void d3d8_BindRenderTarget(ID3D11RenderTargetView* rtv, ID3D11DepthStencilView* dsv,
                           uint32_t width, uint32_t height);
void d3d8_SetRenderTargetSize(uint32_t width, uint32_t height);
int d3d8_MaskedClear(uint32_t colour, uint32_t mask, int32_t left, int32_t top, int32_t right,
                     int32_t bottom);
int d3d8_ResolveSurface(ID3D11ShaderResourceView* source, ID3D11RenderTargetView* target,
                        uint32_t width, uint32_t height);
int d3d8_BlitToBackBuffer(ID3D11Texture2D* sourceTexture, ID3D11ShaderResourceView* sourceView,
                          uint32_t width, uint32_t height);
void d3d8_UploadGuestFramebuffer(const void* pixels, uint32_t pitch, uint32_t width,
                                 uint32_t height);
void d3d8_ArmFlipCapture(const char* path);
void d3d8_QueueNonPresentingCapture(const char* path);
