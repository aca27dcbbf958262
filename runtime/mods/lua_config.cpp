// The Lua configuration text that the game's Lua states run: the table VelkoModConfig built from
// the switches and [PermanentContractFailure], then the built-in mod API chunk (mod_api.lua,
// embedded at build time).
#include <cstring>
#include <string>

#include "runtime/mods/mod_api_chunk.h"
#include "runtime/mods/mods_internal.h"
#include "setup/modlib/modlib.h"

namespace {

char luaConfigText[kModLuaTextBytes];

constexpr size_t kContractKeyLimit = 128;

}  // namespace

std::string_view mod_ApiChunk() {
  return std::string_view(reinterpret_cast<const char*>(kModApiChunkText),
                          sizeof kModApiChunkText - 1);
}

void mod_BuildLuaConfigText(bool permadeath, bool followers, bool contracts,
                            const std::vector<std::string>& contractLines, uint32_t capacity,
                            std::string* text) {
  text->clear();
  // Permadeath alone needs no Lua text.
  if (!contracts && !followers) return;
  *text = std::string("VelkoModConfig={permadeath=") + (permadeath ? "true" : "false") +
          ",followers=" + (followers ? "true" : "false") + ",contracts={";
  if (contracts) {
    std::vector<uint32_t> hashes;
    for (const std::string& line : contractLines) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos || equals == 0 || equals >= kContractKeyLimit) {
        mod_CompatFatal("Invalid contract entry.");
      }
      const std::string key = modsel_AsciiLower(std::string_view(line).substr(0, equals));
      const std::string_view value = std::string_view(line).substr(equals + 1);
      if (!mod_IsValidTemplateName(key) || (value != "0" && value != "1")) {
        mod_CompatFatal("Contracts require an exact mission asset ID and 0 or 1.");
      }
      const uint32_t hash = TemplateNameHash(key);
      for (uint32_t earlier : hashes) {
        if (earlier == hash) mod_CompatFatal("Duplicate contract identifier/hash.");
      }
      if (hashes.size() >= kModContractRows || text->size() + key.size() + 20 >= capacity) {
        mod_CompatFatal("Too many contract entries.");
      }
      hashes.push_back(hash);
      // The key passed the template-name rule, so it needs no escaping inside the quotes.
      *text += "['" + key + "']=" + (value == "1" ? "true" : "false") + ",";
    }
  }
  *text += "}}\n";
  const std::string_view chunk = mod_ApiChunk();
  if (text->size() + chunk.size() + 1 > capacity) {
    mod_CompatFatal("Gameplay script exceeds configured limit.");
  }
  text->append(chunk);
}

void mod_StoreLuaConfigText(const std::string& text) {
  const size_t length = text.size() < kModLuaTextBytes ? text.size() : kModLuaTextBytes - 1;
  std::memcpy(luaConfigText, text.data(), length);
  luaConfigText[length] = '\0';
}

const char* mod_LuaConfigText() {
  return luaConfigText;
}
