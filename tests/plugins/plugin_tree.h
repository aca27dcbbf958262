// A staged plugin selection in a temporary folder, as the setup program lays it out: the list
// file, one folder per plugin id with its mod.ini and DLL (copied from the built test plugins),
// and the settings root where the host writes plugins.log.
#pragma once

#include <string>
#include <vector>

#include "bench/testbench.h"

namespace kvtest {

class PluginTree {
 public:
  // `dllFolder` holds the built kv_plugin_<variant>.dll files.
  explicit PluginTree(std::wstring dllFolder);

  // Stages `id` with kv_plugin_<variant>.dll as "<id>.dll"; `name` empty means the id.
  bool Add(const std::string& id, const std::string& variant, const std::string& name = "",
           const std::string& requires_ = "");
  // The list: the magic line, then one id a line.
  bool WriteList(const std::vector<std::string>& ids);
  bool WriteListBytes(const std::string& bytes);
  // The lines of plugins.log (empty when it does not exist).
  std::vector<std::string> LogLines() const;
  bool LogExists() const;
  // KESTRION_PLUGIN_LIST and KESTRION_PLUGIN_SETTINGS for a child or this process.
  std::vector<EnvChange> Environment() const;
  void SetInThisProcess() const;

  TempFolder root;
  std::wstring staging;   // holds the list file and the plugin folders
  std::wstring listPath;  // staging\active.list
  std::wstring settings;  // the settings root

 private:
  std::wstring dllFolder_;
};

// The folder of this program.
std::wstring ProgramFolder();

}  // namespace kvtest
