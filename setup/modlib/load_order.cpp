// The load-order check of a set of enabled plugins: duplicate ids, requirements that are missing
// or load later, declared conflicts and exclusive resources claimed twice.
#include "setup/modlib/modlib_local.h"

#include <map>
#include <stdexcept>

namespace {

// Turns a list of manifests into one problem text per manifest, and into a single exception if a
// text is not empty. modsel_ResolvePluginOrder first maps each id to the index where it first
// occurs, then walks the manifests again and holds requirements, conflicts and exclusive resources
// against that map and a second map of resource claims. modsel_CheckPluginSet runs it and throws
// the joined texts. Several problems of one plugin share its text, separated by newlines.
void AddProblem(std::vector<std::string>& problems, size_t index, const std::string& text) {
  std::string& entry = problems[index];
  if (!entry.empty()) entry += '\n';
  entry += text;
}

}  // namespace

std::vector<std::string> modsel_ResolvePluginOrder(const std::vector<PluginManifest>& manifests) {
  std::vector<std::string> problems(manifests.size());

  // Complete before the second pass starts, so that a requirement that loads later can be told
  // from one that is absent.
  std::map<std::string, size_t, std::less<>> firstIndex;
  for (size_t i = 0; i < manifests.size(); ++i) {
    auto [it, inserted] = firstIndex.emplace(manifests[i].id, i);
    if (!inserted) {
      const std::string text = "Duplicate plugin ID: " + manifests[i].id;
      AddProblem(problems, i, text);
      AddProblem(problems, it->second, text);
    }
  }

  std::map<std::string, size_t, std::less<>> resourceOwner;
  for (size_t i = 0; i < manifests.size(); ++i) {
    const PluginManifest& manifest = manifests[i];
    for (const std::string& required : manifest.required) {
      auto it = firstIndex.find(required);
      if (it == firstIndex.end()) {
        AddProblem(problems, i, "Requires enabled plugin: " + required);
      } else if (it->second >= i) {
        // An index equal to i lands here too: a plugin cannot come before itself.
        AddProblem(
            problems, i,
            "Move required plugin " + required + " before " + manifest.id + " in load order.");
      }
    }
    for (const std::string& conflict : manifest.conflicts) {
      auto it = firstIndex.find(conflict);
      if (it == firstIndex.end()) continue;
      AddProblem(problems, i, "Declared conflict with " + conflict);
      // A plugin that names itself gets one message, not two.
      if (it->second != i)
        AddProblem(problems, it->second, "Declared conflict with " + manifest.id);
    }
    for (const std::string& resource : manifest.exclusive) {
      auto [it, inserted] = resourceOwner.emplace(resource, i);
      if (inserted) continue;
      // The first claimant stays the owner, so a third claim is reported against the first, not
      // the second.
      const size_t owner = it->second;
      AddProblem(problems, i,
                 "Exclusive resource " + resource + " also claimed by " + manifests[owner].id);
      AddProblem(problems, owner,
                 "Exclusive resource " + resource + " also claimed by " + manifest.id);
    }
  }
  return problems;
}

void modsel_CheckPluginSet(const std::vector<PluginManifest>& manifests) {
  const std::vector<std::string> problems = modsel_ResolvePluginOrder(manifests);
  std::string message;
  for (size_t i = 0; i < manifests.size(); ++i) {
    if (problems[i].empty()) continue;
    message += manifests[i].name + ": " + problems[i] + "\n";
  }
  if (!message.empty()) throw std::runtime_error(message);
}
