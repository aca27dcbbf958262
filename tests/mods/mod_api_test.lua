-- The built-in mod API chunk in Lua 5.1 with recording stand-ins of the game's script functions:
-- the order of a permanent contract failure, once per asset id, the permadeath short cut, the
-- mission hooks wrapped once, and which actors become followers.
-- Usage: lua5.1 mod_api_test.lua <path of mod_api.lua>
local chunkPath = arg[1]
local file = assert(io.open(chunkPath, 'rb'))
local source = file:read('*a')
file:close()

local failures = 0
local function check(condition, message)
  if not condition then
    failures = failures + 1
    print('FAILED: ' .. message)
  end
end

local function join(list)
  return table.concat(list, ' ')
end

-- Kept to what older Lua 5 interpreters share.
check(string.find(source, '#', 1, true) == nil, 'the chunk uses the length operator')
check(string.find(source, '...', 1, true) == nil, 'the chunk uses varargs')
check(string.find(source, 'goto', 1, true) == nil, 'the chunk uses goto')
check(string.find(source, '%%') == nil, 'the chunk uses the modulo operator')
check(string.sub(source, 1, 79) ==
      '-- Optional mod API. All game API calls below use the retail script interface.\n',
      'the chunk does not begin with its comment line')

local calls
local function record(name)
  return function(a, b)
    local text = name .. '('
    if a ~= nil then text = text .. tostring(a) end
    if b ~= nil then text = text .. ',' .. tostring(b) end
    table.insert(calls, text .. ')')
  end
end

-- A fresh Lua state: the game's globals, the configuration, then the chunk.
local gameGlobals = {
  'sMissionAssetID', 'sQuadrant', 'sFaction', 'iMission', 'sMemoryKey_ArcBookmark',
  'bDeathSequencePending', 'util_IsAceMission', 'util_IsPlayableIntro', 'pre_MissionFailure',
  'post_MissionFailure', 'Velko_OnPermanentContractFailure', 'mission_MissionFailure2',
  'mission_HeroKilled2', 'VelkoMissionHooksInstalled', 'follow_Set', 'follow_ActorData',
  'follow_Disable',
}
local function newState(config)
  for _, name in ipairs(gameGlobals) do _G[name] = nil end
  calls = {}
  VelkoModConfig = config
  sMissionAssetID = 'm07_harbour'
  sQuadrant = 'north'
  sFaction = 'china'
  iMission = 3
  sMemoryKey_ArcBookmark = 'arc_china'
  util_IsAceMission = function() return false end
  util_IsPlayableIntro = function() return false end
  pre_MissionFailure = record('pre_MissionFailure')
  post_MissionFailure = record('post_MissionFailure')
  Velko_OnPermanentContractFailure = record('Velko_OnPermanentContractFailure')
  Utility_WriteNumberToScribbleMemory = record('Utility_WriteNumberToScribbleMemory')
  Retry = record('Retry')
  Utility_SavePlayerData = record('Utility_SavePlayerData')
  mission_MissionCleanup = record('mission_MissionCleanup')
  dofile(chunkPath)
end

local contracts = {permadeath = false, followers = false, contracts = {m07_harbour = true}}
local failureOrder = 'pre_MissionFailure() Utility_WriteNumberToScribbleMemory(velko_failed_m07_harbour,1) ' ..
    'Utility_WriteNumberToScribbleMemory(arc_china,4) Retry(false) post_MissionFailure() ' ..
    'Velko_OnPermanentContractFailure(m07_harbour) Utility_SavePlayerData() mission_MissionCleanup()'

-- The failure's call order, once per asset id and Lua state.
newState(contracts)
check(Velko_ContractCanFailPermanently() == true, 'the contract cannot fail')
check(Velko_FailContractPermanently() == true, 'the failure did not report true')
check(join(calls) == failureOrder, 'failure order: ' .. join(calls))
calls = {}
check(Velko_FailContractPermanently() == true, 'the second failure did not report true')
check(join(calls) == '', 'the second failure ran again: ' .. join(calls))
newState(contracts)
pre_MissionFailure = nil
post_MissionFailure = nil
Velko_OnPermanentContractFailure = nil
sMissionAssetID = 'M07_Harbour'  -- the table's keys are lower case
check(Velko_FailContractPermanently() == true, 'the failure without optional hooks failed')
check(join(calls) == 'Utility_WriteNumberToScribbleMemory(velko_failed_M07_Harbour,1) ' ..
      'Utility_WriteNumberToScribbleMemory(arc_china,4) Retry(false) Utility_SavePlayerData() ' ..
      'mission_MissionCleanup()', 'failure without optional hooks: ' .. join(calls))

-- Missions whose contract cannot fail permanently.
local refusals = {
  {'not listed', function() sMissionAssetID = 'm08_dam' end},
  {'listed false', function() VelkoModConfig.contracts.m07_harbour = false end},
  {'no asset id', function() sMissionAssetID = nil end},
  {'ace mission', function() util_IsAceMission = function() return true end end},
  {'playable intro', function() util_IsPlayableIntro = function() return 1 end end},
  {'no ace test', function() util_IsAceMission = nil end},
  {'faction nk', function() sFaction = 'nk' end},
  {'mission 0', function() iMission = 0 end},
  {'mission text', function() iMission = '3' end},
  {'no bookmark', function() sMemoryKey_ArcBookmark = nil end},
}
for _, refusal in ipairs(refusals) do
  newState({permadeath = false, followers = false, contracts = {m07_harbour = true}})
  refusal[2]()
  check(Velko_ContractCanFailPermanently() == false, refusal[1] .. ': can fail')
  check(Velko_FailContractPermanently() == false, refusal[1] .. ': failed')
  check(join(calls) == '', refusal[1] .. ': calls ' .. join(calls))
end

-- The permadeath short cut: a pending death is left to permadeath.
newState({permadeath = true, followers = false, contracts = {}})
bDeathSequencePending = true
check(Velko_FailContractPermanently() == true, 'permadeath short cut')
check(join(calls) == '', 'permadeath short cut called ' .. join(calls))
bDeathSequencePending = false
check(Velko_FailContractPermanently() == false, 'no pending death, no contract')
newState({permadeath = false, followers = false, contracts = {}})
bDeathSequencePending = true
check(Velko_FailContractPermanently() == false, 'short cut without permadeath')

-- The mission hooks: both functions needed, wrapped once.
newState(contracts)
mission_MissionFailure2 = record('mission_MissionFailure2')
Velko_InstallMissionHooks()
check(VelkoMissionHooksInstalled == nil, 'installed with one function')
mission_HeroKilled2 = record('mission_HeroKilled2')
Velko_InstallMissionHooks()
check(VelkoMissionHooksInstalled == true, 'not installed')
local wrapped = mission_MissionFailure2
Velko_InstallMissionHooks()
check(mission_MissionFailure2 == wrapped, 'wrapped twice')
mission_MissionFailure2()
check(join(calls) == failureOrder, 'wrapped failure: ' .. join(calls))
calls = {}
mission_HeroKilled2()
check(join(calls) == '', 'handled contract ran the mission function: ' .. join(calls))
newState({permadeath = false, followers = false, contracts = {}})
mission_MissionFailure2 = record('mission_MissionFailure2')
mission_HeroKilled2 = record('mission_HeroKilled2')
Velko_InstallMissionHooks()
mission_HeroKilled2()
mission_MissionFailure2()
check(join(calls) == 'mission_HeroKilled2() mission_MissionFailure2()',
      'ordinary mission functions: ' .. join(calls))

-- Followers.
local actors
local function actor(name, faction)
  local a = {name = name, alive = true, faction = faction, position = name .. '@'}
  actors[name] = a
  return a
end
local function newFollowerState(followers)
  actors = {}
  newState({permadeath = false, followers = followers, contracts = {}})
  actor('player0', 'china')
  actor('ally1', 'china')
  actor('ally2', 'china')
  actor('ally3', 'china')
  actor('enemy', 'nk')
  Utility_GetActor = function(name) return actors[name] end
  Utility_IsAlive = function(a) return a.alive end
  Ai_GetFaction = function(a) return a.faction end
  Utility_GetPosition = function(a) return a.position end
  Utility_LoadUtilityScript = function(name)
    table.insert(calls, 'load(' .. name .. ')')
    if name == 'follow' then
      follow_Set = function(a, flag)
        table.insert(calls, 'follow_Set(' .. a.name .. ',' .. tostring(flag) .. ')')
        follow_ActorData[a] = {}
      end
      follow_Disable = function(a) table.insert(calls, 'follow_Disable(' .. a.name .. ')') end
      if follow_ActorData == nil then follow_ActorData = {} end
    end
  end
  Utility_GetActorsInRange = function(position, radius, kind)
    table.insert(calls, 'range(' .. position .. ',' .. radius .. ',' .. kind .. ')')
    return {actors.ally3, actors.enemy}
  end
end

newFollowerState(false)
check(Velko_EnableFollower('ally1') == false, 'follower with followers off')
Velko_UpdateFollowers()
check(join(calls) == '', 'update with followers off: ' .. join(calls))

newFollowerState(true)
local refused = {
  {'the player by name', 'player0'},
  {'the player by handle', actors.player0},
  {'another faction', 'enemy'},
  {'an unknown name', 'nobody'},
  {'nothing', nil},
}
for _, refusal in ipairs(refused) do
  check(Velko_EnableFollower(refusal[2]) == false, 'follower: ' .. refusal[1])
end
actors.ally1.alive = false
check(Velko_EnableFollower('ally1') == false, 'follower: a dead actor')
check(join(calls) == '', 'refusals called ' .. join(calls))
actors.ally1.alive = true
check(Velko_EnableFollower('ally1') == true, 'ally1 by name')
check(join(calls) == 'load(util_misc) load(follow) follow_Set(ally1,false)',
      'enable ally1: ' .. join(calls))
calls = {}
check(Velko_EnableFollower(actors.ally1) == true, 'ally1 again')
check(join(calls) == '', 'enabled twice: ' .. join(calls))
follow_ActorData[actors.ally2] = {}  -- the mission registered it itself
check(Velko_EnableFollower(actors.ally2) == true, 'ally2')
check(join(calls) == 'load(util_misc) load(follow)', 'registered by the mission: ' .. join(calls))
calls = {}
Velko_UpdateFollowers()
check(join(calls) == 'range(player0@,40,TYPE_VEHICLE_HUMAN_GENERAL) load(util_misc) load(follow) ' ..
      'follow_Set(ally3,false)', 'update: ' .. join(calls))
-- ally1 dies, ally2 changes sides: one is forgotten, the other released.
actors.ally1.alive = false
actors.ally2.faction = 'nk'
calls = {}
Velko_UpdateFollowers()
check(join(calls) == 'range(player0@,40,TYPE_VEHICLE_HUMAN_GENERAL) follow_Disable(ally2)',
      'update after changes: ' .. join(calls))
actors.ally2.faction = 'china'
calls = {}
check(Velko_EnableFollower(actors.ally2) == true, 'ally2 after it came back')
check(join(calls) == 'load(util_misc) load(follow)', 'ally2 remembered again: ' .. join(calls))
-- A dead player updates nothing.
actors.player0.alive = false
calls = {}
Velko_UpdateFollowers()
check(join(calls) == '', 'update with a dead player: ' .. join(calls))

if failures > 0 then
  print(failures .. ' check(s) failed')
  os.exit(1)
end
print('mod API chunk: all checks passed')
