// Helpers of the setup program's tests: where the built program and the extractor stand-in are,
// temporary program folders laid out as a distribution, stand-in images, and the installer's
// process-wide state pointed at such a folder for in-process runs of the worker.
#pragma once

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

}  // namespace kvtest
