// What the Lua VM hooks share with the other hook files: the post-Lua probe's arming, which the
// front-end menu hook does from its switch, and the probe's lexer trace.
#pragma once

#include <cstdint>

// Arms the post-Lua probe for `target` probed calls (its counter starts again at 0); false when a
// target is already armed or `target` is 0.
bool hook_PostLuaProbeArm(uint32_t target);
// The lexer trace of the interpreter's entry points (KESTRION_TRACE_LUA_LEX), run by the probe.
void hook_LuaLexTrace(uint32_t functionAddress);
// The probe's exit code once its target is reached (86 stays the bad-settings code).
inline constexpr int kPostLuaProbeExitCode = 87;
