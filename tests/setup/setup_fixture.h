// Helpers of the setup program's tests: where the built program and the extractor stand-in are,
// temporary program folders laid out as a distribution, stand-in images, and the installer's
// process-wide state pointed at such a folder for in-process runs of the worker.
#pragma once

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
// True when each colour channel of two ARGB pixels differs by at most `tolerance`.
bool NearColour(uint32_t argb, uint32_t expected, int tolerance);

// A visible top-level window of the process with the window class, waited for up to
// `timeoutMs`; null when none appeared.
void* FindWindowOfClass(uint32_t processId, const std::wstring& className, uint32_t timeoutMs);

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
