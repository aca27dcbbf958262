// Helpers of the setup program's tests: where the built program and the extractor stand-in are,
// temporary program folders laid out as a distribution, stand-in images, and the installer's
// process-wide state pointed at such a folder for in-process runs of the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/testbench.h"

namespace kvtest {

// Full paths of the built setup program and of the extractor stand-in.
std::wstring SetupProgramPath();
std::wstring ExtractorStandInPath();

// A temporary distribution: the program folder (its name holds a space) with
// "tools\xdvdfs.exe" (the stand-in) and, when asked, a copy of the setup program.
struct ProgramFolder {
  TempFolder root;
  std::wstring program;  // root\Kestrion Ashbound
  std::wstring game;     // program\game_files\kestrion-retail
  std::wstring staging;  // program\game_files\.kestrion-installing
  std::wstring setup;    // program\Kestrion Ashbound.exe (when copied)
  bool ready = false;
};
void MakeProgramFolder(ProgramFolder* folder, bool copyProgram);

// Writes a stand-in image (one key=value a line) into the root; returns its path.
std::wstring WriteImage(const ProgramFolder& folder, const std::wstring& name,
                        const std::vector<std::string>& lines);

// Points the installer's state at the program folder with a cleared SetupState and the image.
bool UseProgramFolder(const ProgramFolder& folder, const std::wstring& image);
bool UseProgramFolder(const std::wstring& program, const std::wstring& image);

// The names of the entries of a folder, "." and ".." left out.
std::vector<std::wstring> FolderEntries(const std::wstring& folder);

bool PathExists(const std::wstring& path);

// A PNG (or other image) file read back as straight-alpha ARGB pixels, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
  uint32_t At(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};
bool ReadPicture(const std::wstring& path, Picture* picture);
// Saves a rectangle of the screen as a PNG beside this test program (in the build tree).
bool SaveScreenRectangle(int left, int top, int width, int height, const std::wstring& name);
// The pixels of a rectangle of the screen as they are shown (opaque ARGB); false when the screen
// cannot be read.
bool CaptureScreen(int left, int top, int width, int height, Picture* picture);
// The number of different colours in a picture.
size_t DistinctColours(const Picture& picture);
// The screen's pixels over a window, taken once they show more than `colours` different colours
// (a window that is shown draws itself a moment later) or, failing that, at the end of
// `timeoutMs`; false when the screen cannot be read.
bool CaptureWindowOnceDrawn(void* window, size_t colours, uint32_t timeoutMs, Picture* picture);
// True when each colour channel of two ARGB pixels differs by at most `tolerance`.
bool NearColour(uint32_t argb, uint32_t expected, int tolerance);

// An opaque ARGB pixel; `top` with straight alpha `alpha` blended over the opaque `bottom`; the
// flat colour of a fixture artwork image (0 for an unknown resource).
uint32_t Opaque(int r, int g, int b);
uint32_t Over(uint32_t top, int alpha, uint32_t bottom);
uint32_t ArtworkColour(int resource);

// One expected pixel of a picture, and the check of a list of them within `tolerance`.
struct Sample {
  const char* what;
  int x, y;
  uint32_t colour;
};
void ExpectSamples(const Picture& picture, const std::vector<Sample>& samples, int tolerance);

// A visible top-level window (a HWND) of the process that `match` accepts, waited for up to
// `timeoutMs` or until `stop` holds; null when none appeared.
void* FindProcessWindow(uint32_t processId, const std::function<bool(void* window)>& match,
                        uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr);
// The same for a window class.
void* FindWindowOfClass(uint32_t processId, const std::wstring& className, uint32_t timeoutMs);

// Posts a left-button press and release at a point of the mod selector's 940 x 887 design space.
void ClickSelector(void* window, double designX, double designY);

// Waits up to a minute until the launcher lock of the program folder is free (the game holds it
// while it runs); false when it stayed taken.
bool WaitForLauncherLock(const std::wstring& programFolder);

// Waits on its own thread for a visible dialog ("#32770") of the process `processId` with the
// caption, runs `action` on it (its static texts joined by new lines), then presses OK.
class DialogWatch {
 public:
  DialogWatch(uint32_t processId, const std::wstring& caption,
              std::function<void(void* dialog, const std::wstring& text)> action = {});
  ~DialogWatch();  // stops watching
  // The static texts of the dialog handled, or empty when none was seen within `timeoutMs`.
  std::wstring Wait(uint32_t timeoutMs);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kvtest
