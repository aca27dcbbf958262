-- The mission hook's Lua texts for travel and mission words, run in Lua 5.1 against stubs of the
-- game's script functions: each text checks the province it was chosen in, refuses travel during
-- a contract, names a missing game function, and otherwise makes exactly one call.
-- Usage: lua5.1 travel_scripts_test.lua <file of "word<TAB>script" lines>

local scripts = {}
for line in io.lines(arg[1]) do
  line = line:gsub("\r$", "")
  local word, script = line:match("^(%x+)\t(.*)$")
  assert(word, "malformed line: " .. line)
  scripts[word] = script
end

local calls, map, accepted

local function reset(current)
  calls, map, accepted = {}, current, nil
  Utility_ReadStringFromScribbleMemory = function(key)
    assert(key == "SkipTo_Map", "unexpected scribble key " .. tostring(key))
    return map
  end
  Utility_ReadNumberFromScribbleMemory = function(key)
    assert(key == "mission_accepted", "unexpected scribble key " .. tostring(key))
    return accepted
  end
  TeleportBetweenQuadrants = function(...)
    calls[#calls + 1] = {"TeleportBetweenQuadrants", select("#", ...)}
  end
  DebugSkipToMission = function(faction, number, ...)
    calls[#calls + 1] = {"DebugSkipToMission", faction, number, select("#", ...)}
  end
end

local function run(word)
  local chunk = assert(loadstring(assert(scripts[word], "no script for " .. word)))
  return pcall(chunk)
end

local failures = 0
local function check(condition, message)
  if not condition then
    failures = failures + 1
    io.stderr:write("failed: ", message, "\n")
  end
end

-- Travel: 400 goes south from the Northern province ("nw"), 401 north from the Southern ("sw").
for word, from in pairs({["400"] = "nw", ["401"] = "sw"}) do
  reset(from)
  local ok, message = run(word)
  check(ok, word .. " runs: " .. tostring(message))
  check(#calls == 1 and calls[1][1] == "TeleportBetweenQuadrants" and calls[1][2] == 0,
        word .. " teleports once without arguments")

  reset(from == "nw" and "sw" or "nw")
  ok, message = run(word)
  check(not ok and message:find("Province changed; choose travel again", 1, true), word .. " map")
  check(#calls == 0, word .. " calls nothing in the other province")

  reset(from)
  accepted = 1
  ok, message = run(word)
  check(not ok and message:find("Finish or cancel the current contract before province travel",
                                1, true), word .. " contract")
  check(#calls == 0, word .. " calls nothing during a contract")

  reset(from)
  TeleportBetweenQuadrants = nil
  ok, message = run(word)
  check(not ok and message:find("Province travel unavailable", 1, true), word .. " missing")
end

-- Missions: province map, faction id and number.
local missions = {
  ["108"] = {"sw", "allies", 8}, ["208"] = {"nw", "allies", 8}, ["136"] = {"sw", "sk", 6},
  ["225"] = {"nw", "mafia", 5},  ["112"] = {"sw", "china", 2},  ["204"] = {"nw", "allies", 4},
}
for word, want in pairs(missions) do
  reset(want[1])
  local ok, message = run(word)
  check(ok, word .. " runs: " .. tostring(message))
  local call = calls[1]
  check(#calls == 1 and call[1] == "DebugSkipToMission" and call[2] == want[2] and
        call[3] == want[3] and call[4] == 0, word .. " skips to " .. want[2] .. " " .. want[3])

  reset(want[1] == "sw" and "nw" or "sw")
  ok, message = run(word)
  check(not ok and message:find("Province changed; choose the mission again", 1, true),
        word .. " map")
  check(#calls == 0, word .. " calls nothing in the other province")

  reset(want[1])
  DebugSkipToMission = nil
  ok, message = run(word)
  check(not ok and message:find("Mission selection unavailable", 1, true), word .. " missing")
end

if failures > 0 then
  io.stderr:write(failures, " failures\n")
  os.exit(1)
end
print("travel scripts: all passed")
