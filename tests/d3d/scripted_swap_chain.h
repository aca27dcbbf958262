// A test double of the swap chain, for tests of what the presentation does around its one
// Present call without a display.
#pragma once

#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"

namespace d3dtest {

// A swap chain whose Present returns scripted results and records what it was given; with
// `unbindOnPresent` it drops the bound targets as the flip model does.
class ScriptedSwapChain : public IDXGISwapChain {
 public:
  HRESULT result = S_OK;
  BOOL fullscreen = FALSE;
  bool unbindOnPresent = false;
  std::vector<UINT> flags;
  std::vector<std::string>* events = nullptr;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID, void**) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE Present(UINT, UINT presentFlags) override {
    flags.push_back(presentFlags);
    if (events != nullptr) events->push_back("present");
    if (unbindOnPresent) d3d8_GetContext()->OMSetRenderTargets(0, nullptr, nullptr);
    return result;
  }
  HRESULT STDMETHODCALLTYPE GetBuffer(UINT, REFIID, void**) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE SetFullscreenState(BOOL, IDXGIOutput*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetFullscreenState(BOOL* state, IDXGIOutput** output) override {
    *state = fullscreen;
    if (output != nullptr) *output = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_SWAP_CHAIN_DESC*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE ResizeBuffers(UINT, UINT, UINT, DXGI_FORMAT, UINT) override {
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE ResizeTarget(const DXGI_MODE_DESC*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetContainingOutput(IDXGIOutput**) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetFrameStatistics(DXGI_FRAME_STATISTICS*) override {
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE GetLastPresentCount(UINT*) override { return E_FAIL; }
};

}  // namespace d3dtest
