-- Optional mod API. All game API calls below use the retail script interface.
-- Kept to what every Lua 5 interpreter shares: plain calls, tables, pairs and the string
-- library's functions only.
local VelkoConfig = VelkoModConfig
local VelkoHandledContracts = {}
local VelkoFollowers = {}

local function VelkoIsFunction(value)
  return type(value) == 'function'
end

local function VelkoIsSet(value)
  return value ~= nil and value ~= false and value ~= 0
end

local function VelkoPlayer()
  if not VelkoIsFunction(Utility_GetActor) then return nil end
  return Utility_GetActor('player0')
end

local function VelkoIsAlive(actor)
  if actor == nil or not VelkoIsFunction(Utility_IsAlive) then return false end
  return VelkoIsSet(Utility_IsAlive(actor))
end

local function VelkoFaction(actor)
  if not VelkoIsFunction(Ai_GetFaction) then return nil end
  return Ai_GetFaction(actor)
end

function Velko_ContractCanFailPermanently()
  if type(sMissionAssetID) ~= 'string' then return false end
  if VelkoConfig.contracts[string.lower(sMissionAssetID)] ~= true then return false end
  if not VelkoIsFunction(util_IsAceMission) or not VelkoIsFunction(util_IsPlayableIntro) then
    return false
  end
  if VelkoIsSet(util_IsAceMission(sQuadrant, sFaction, iMission)) then return false end
  if VelkoIsSet(util_IsPlayableIntro(sQuadrant, sFaction, iMission)) then return false end
  if sFaction ~= 'allies' and sFaction ~= 'china' and sFaction ~= 'mafia' and sFaction ~= 'sk' then
    return false
  end
  if type(iMission) ~= 'number' or iMission < 1 then return false end
  return type(sMemoryKey_ArcBookmark) == 'string'
end

function Velko_FailContractPermanently()
  -- A death during permadeath is left to permadeath.
  if VelkoConfig.permadeath and VelkoIsSet(bDeathSequencePending) then return true end
  if not Velko_ContractCanFailPermanently() then return false end
  local assetId = sMissionAssetID
  if VelkoHandledContracts[assetId] then return true end
  VelkoHandledContracts[assetId] = true
  if VelkoIsFunction(pre_MissionFailure) then pre_MissionFailure() end
  Utility_WriteNumberToScribbleMemory('velko_failed_' .. assetId, 1)
  Utility_WriteNumberToScribbleMemory(sMemoryKey_ArcBookmark, iMission + 1)
  Retry(false)
  if VelkoIsFunction(post_MissionFailure) then post_MissionFailure() end
  if VelkoIsFunction(Velko_OnPermanentContractFailure) then
    Velko_OnPermanentContractFailure(assetId)
  end
  Utility_SavePlayerData()
  mission_MissionCleanup()
  return true
end

function Velko_InstallMissionHooks()
  if VelkoMissionHooksInstalled then return end
  if not VelkoIsFunction(mission_MissionFailure2) or not VelkoIsFunction(mission_HeroKilled2) then
    return
  end
  VelkoMissionHooksInstalled = true
  local missionFailure = mission_MissionFailure2
  local heroKilled = mission_HeroKilled2
  mission_MissionFailure2 = function()
    if not Velko_FailContractPermanently() then return missionFailure() end
  end
  mission_HeroKilled2 = function()
    if not Velko_FailContractPermanently() then return heroKilled() end
  end
end

function Velko_EnableFollower(actor)
  if not VelkoConfig.followers then return false end
  if type(actor) == 'string' then
    if actor == 'player0' then return false end
    if not VelkoIsFunction(Utility_GetActor) then return false end
    actor = Utility_GetActor(actor)
  end
  if not VelkoIsAlive(actor) then return false end
  local player = VelkoPlayer()
  if player == nil or actor == player then return false end
  local faction = VelkoFaction(actor)
  if faction == nil or faction ~= VelkoFaction(player) then return false end
  local key = tostring(actor)
  if VelkoFollowers[key] ~= nil then return true end
  if VelkoIsFunction(Utility_LoadUtilityScript) then
    Utility_LoadUtilityScript('util_misc')
    Utility_LoadUtilityScript('follow')
  end
  if not VelkoIsFunction(follow_Set) then return false end
  if type(follow_ActorData) ~= 'table' or follow_ActorData[actor] == nil then
    follow_Set(actor, false)
  end
  VelkoFollowers[key] = actor
  return true
end

function Velko_UpdateFollowers()
  if not VelkoConfig.followers then return end
  local player = VelkoPlayer()
  if not VelkoIsAlive(player) then return end
  if VelkoIsFunction(Utility_GetActorsInRange) and VelkoIsFunction(Utility_GetPosition) then
    local nearby = Utility_GetActorsInRange(Utility_GetPosition(player), 40,
                                            'TYPE_VEHICLE_HUMAN_GENERAL')
    if type(nearby) == 'table' then
      for _, actor in pairs(nearby) do Velko_EnableFollower(actor) end
    end
  end
  local faction = VelkoFaction(player)
  for key, actor in pairs(VelkoFollowers) do
    if not VelkoIsAlive(actor) then
      VelkoFollowers[key] = nil
    elseif VelkoFaction(actor) ~= faction then
      VelkoFollowers[key] = nil
      if VelkoIsFunction(follow_Disable) then follow_Disable(actor) end
    end
  end
end
