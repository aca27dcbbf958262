
-- Repair of the weapons-inspector escort, appended to the verified mission script and run in its
-- scope. The retail script misses inspectors that die where none of its callbacks notice it, so
-- the escort waits for them forever. The repair keeps its own account of every inspector (dead,
-- delivered, at the current site's post), polls for deaths the script missed and reports each
-- one once, as a failed delivery. What it relies on of the script:
--   tInspectors       the inspectors' actor names
--   tObjectives       objectives {callback, remaining, targets, destinationBlip}; a target is
--                     {actor, events, blip}
--   tInspectorEvents  the per-inspector event tables that the cancellation loop walks
--   sInspectionTray   the inspection tray; sInspectorDeadRadio the radio line of a lost escort
-- Kept to what every Lua 5 interpreter shares: plain calls, tables, pairs and the string
-- library's functions only.
local VelkoWmd = {dead = {}, delivered = {}, atPost = {}, hqPhase = false, polling = false,
                  pollEvent = nil, site = nil}

local function VelkoWmdIsFunction(value)
  return type(value) == 'function'
end

-- Every key an inspector is known by: its name and its actor's number.
local function VelkoWmdKeys(inspector)
  local keys = {}
  local actor = inspector
  if type(inspector) == 'string' then
    keys[inspector] = true
    if VelkoWmdIsFunction(Utility_GetActor) then actor = Utility_GetActor(inspector) end
  end
  if actor ~= nil and type(actor) ~= 'string' and VelkoWmdIsFunction(Utility_GetActorAsInt) then
    local number = Utility_GetActorAsInt(actor)
    if number ~= nil then keys[number] = true end
  end
  return keys
end

local function VelkoWmdIn(set, inspector)
  for key in pairs(VelkoWmdKeys(inspector)) do
    if set[key] then return true end
  end
  return false
end

local function VelkoWmdMark(set, inspector)
  for key in pairs(VelkoWmdKeys(inspector)) do set[key] = true end
end

local function VelkoWmdSame(a, b)
  for key in pairs(VelkoWmdKeys(a)) do
    if VelkoWmdKeys(b)[key] then return true end
  end
  return false
end

local function VelkoWmdHandled(inspector)
  return VelkoWmdIn(VelkoWmd.dead, inspector) or VelkoWmdIn(VelkoWmd.delivered, inspector)
end

local function VelkoWmdAlive(name)
  if not VelkoWmdIsFunction(Utility_IsAlive) then return true end
  local actor = name
  if VelkoWmdIsFunction(Utility_GetActor) then actor = Utility_GetActor(name) end
  if actor == nil then return false end
  local alive = Utility_IsAlive(actor)
  return alive ~= nil and alive ~= false and alive ~= 0
end

local function VelkoWmdInspectors()
  if type(tInspectors) == 'table' then return tInspectors end
  return {}
end

local function VelkoWmdAliveCount()
  local count = 0
  for _, name in pairs(VelkoWmdInspectors()) do
    if not VelkoWmdIn(VelkoWmd.dead, name) and VelkoWmdAlive(name) then count = count + 1 end
  end
  return count
end

-- The tray shows the inspectors at the current post against those still alive.
local function VelkoWmdRecount()
  local atPost = 0
  for _, name in pairs(VelkoWmdInspectors()) do
    if VelkoWmdIn(VelkoWmd.atPost, name) and not VelkoWmdIn(VelkoWmd.dead, name) then
      atPost = atPost + 1
    end
  end
  if VelkoWmdIsFunction(HUD_GetTrayDisplay) and VelkoWmdIsFunction(HUD_SetTrayDisplay) then
    local tray = sInspectionTray or 'inspection'
    local shownAtPost, shownAlive = HUD_GetTrayDisplay(tray)
    local alive = VelkoWmdAliveCount()
    if shownAtPost ~= atPost or shownAlive ~= alive then HUD_SetTrayDisplay(tray, atPost, alive) end
  end
end

local VelkoWmdRetailDelivered = OnInspectorDelivered

local function VelkoWmdIsDeliveryCallback(callback)
  return callback ~= nil and (callback == OnInspectorDelivered or
                              callback == VelkoWmdRetailDelivered)
end

-- Reports one missed death the way the escort reports a failed delivery.
local function VelkoWmdReportDeath(name)
  if type(tObjectives) ~= 'table' then
    VelkoWmdMark(VelkoWmd.dead, name)
    return
  end
  for _, objective in pairs(tObjectives) do
    if type(objective) == 'table' and VelkoWmdIsDeliveryCallback(objective.callback) and
       type(objective.targets) == 'table' then
      for index, target in pairs(objective.targets) do
        if type(target) == 'table' and VelkoWmdSame(target.actor, name) then
          if type(target.events) == 'table' and VelkoWmdIsFunction(Event_Cancel) then
            for _, event in pairs(target.events) do Event_Cancel(event) end
          end
          target.events = {}
          objective.targets[index] = nil
          if type(objective.remaining) == 'number' then
            objective.remaining = objective.remaining - 1
          end
          if VelkoWmdIsFunction(Blip_Remove) then
            if target.blip ~= nil then Blip_Remove(target.blip) end
            if (objective.remaining == nil or objective.remaining <= 0) and
               objective.destinationBlip ~= nil then
              Blip_Remove(objective.destinationBlip)
              objective.destinationBlip = nil
            end
          end
          -- Through the wrapper, whichever of the two the objective holds: it marks the death
          -- and fails the mission when the last inspector is lost.
          OnInspectorDelivered(target.actor, false, false)
          return
        end
      end
    end
  end
  VelkoWmdMark(VelkoWmd.dead, name)
end

local function VelkoWmdStopPoll()
  VelkoWmd.polling = false
  if VelkoWmd.pollEvent ~= nil and VelkoWmdIsFunction(Event_Cancel) then
    Event_Cancel(VelkoWmd.pollEvent)
  end
  VelkoWmd.pollEvent = nil
end

function Velko_WmdInspectorsPoll()
  VelkoWmd.pollEvent = nil
  if not VelkoWmd.polling then return end
  for _, name in pairs(VelkoWmdInspectors()) do
    if not VelkoWmdHandled(name) and not VelkoWmdAlive(name) then VelkoWmdReportDeath(name) end
  end
  if VelkoWmd.polling and VelkoWmdIsFunction(Event_RelativeTimer) then
    VelkoWmd.pollEvent = Event_RelativeTimer(0.25, 'Velko_WmdInspectorsPoll')
  end
end

local function VelkoWmdStartPoll()
  if VelkoWmd.polling then return end
  VelkoWmd.polling = true
  Velko_WmdInspectorsPoll()
end

-- The script's own functions, each called by the wrapper that replaces it.
local VelkoWmdRetail = {
  post_InitialNotifications = post_InitialNotifications,
  TargetActorDestroyed = TargetActorDestroyed,
  StartInspection = StartInspection,
  OnInspecterAtPost = OnInspecterAtPost,
  OnInspectionComplete = OnInspectionComplete,
  CancelInspection = CancelInspection,
  OnInspectorDeliveredToHQ = OnInspectorDeliveredToHQ,
  InspectorEntersHQ = InspectorEntersHQ,
  OnInspectorAtHQ = OnInspectorAtHQ,
  pre_MissionCleanup = pre_MissionCleanup,
}

local function VelkoWmdCall(name, a, b, c, d)
  local retail = VelkoWmdRetail[name]
  if VelkoWmdIsFunction(retail) then return retail(a, b, c, d) end
end

function post_InitialNotifications(a, b, c, d)
  local result = VelkoWmdCall('post_InitialNotifications', a, b, c, d)
  -- A destroyed inspector whose end the repair already reported is no second loss.
  local destroyed = TargetActorDestroyed
  if VelkoWmdIsFunction(destroyed) and VelkoWmd.wrappedDestroyed ~= destroyed then
    VelkoWmdRetail.TargetActorDestroyed = destroyed
    TargetActorDestroyed = function(actor, e, f, g)
      if VelkoWmdHandled(actor) then return end
      return VelkoWmdCall('TargetActorDestroyed', actor, e, f, g)
    end
    VelkoWmd.wrappedDestroyed = TargetActorDestroyed
  end
  VelkoWmdStartPoll()
  return result
end

function OnInspectorDelivered(inspector, success, attached, d)
  local died = success == nil or success == false or success == 0
  if VelkoWmdHandled(inspector) then return end
  if died then
    VelkoWmdMark(VelkoWmd.dead, inspector)
  else
    VelkoWmdMark(VelkoWmd.delivered, inspector)
  end
  local result
  if VelkoWmdIsFunction(VelkoWmdRetailDelivered) then
    result = VelkoWmdRetailDelivered(inspector, success, attached, d)
  end
  if died and VelkoWmd.hqPhase and VelkoWmdAliveCount() == 0 and
     VelkoWmdIsFunction(mission_MissionFailure2) then
    if VelkoWmdIsFunction(Radio_Play) and sInspectorDeadRadio ~= nil then
      Radio_Play(sInspectorDeadRadio)
    end
    mission_MissionFailure2()
  end
  VelkoWmdRecount()
  return result
end

function StartInspection(site, b, c, d)
  VelkoWmd.site = site
  VelkoWmd.atPost = {}
  local result = VelkoWmdCall('StartInspection', site, b, c, d)
  VelkoWmdRecount()
  return result
end

function OnInspecterAtPost(inspector, site, c, d)
  -- Arrivals queued for an earlier site, of dead inspectors, or repeated, change nothing.
  if site ~= nil and VelkoWmd.site ~= nil and site ~= VelkoWmd.site then return end
  if VelkoWmdIn(VelkoWmd.dead, inspector) or not VelkoWmdAlive(inspector) then return end
  if VelkoWmdIn(VelkoWmd.atPost, inspector) then return end
  VelkoWmdMark(VelkoWmd.atPost, inspector)
  local result = VelkoWmdCall('OnInspecterAtPost', inspector, site, c, d)
  VelkoWmdRecount()
  return result
end

function OnInspectionComplete(site, b, c, d)
  local result = VelkoWmdCall('OnInspectionComplete', site, b, c, d)
  VelkoWmd.atPost = {}
  VelkoWmdRecount()
  return result
end

function CancelInspection(site, b, c, d)
  if type(tInspectorEvents) ~= 'table' then tInspectorEvents = {} end
  for _, name in pairs(VelkoWmdInspectors()) do
    if type(tInspectorEvents[name]) ~= 'table' then tInspectorEvents[name] = {} end
  end
  local result = VelkoWmdCall('CancelInspection', site, b, c, d)
  VelkoWmdRecount()
  return result
end

function OnInspectorDeliveredToHQ(inspector, b, c, d)
  VelkoWmdMark(VelkoWmd.delivered, inspector)
  local result = VelkoWmdCall('OnInspectorDeliveredToHQ', inspector, b, c, d)
  VelkoWmdRecount()
  return result
end

function InspectorEntersHQ(a, b, c, d)
  VelkoWmd.hqPhase = true
  local result = VelkoWmdCall('InspectorEntersHQ', a, b, c, d)
  VelkoWmdRecount()
  return result
end

function OnInspectorAtHQ(inspector, b, c, d)
  -- Reaching the HQ is a delivery, whatever becomes of the inspector afterwards.
  VelkoWmdMark(VelkoWmd.delivered, inspector)
  local result = VelkoWmdCall('OnInspectorAtHQ', inspector, b, c, d)
  VelkoWmdRecount()
  return result
end

function OnInspectorAtHQDied(inspector)
  if VelkoWmdHandled(inspector) then return end
  VelkoWmdReportDeath(inspector)
  VelkoWmdRecount()
end

function pre_MissionCleanup(a, b, c, d)
  VelkoWmdStopPoll()
  return VelkoWmdCall('pre_MissionCleanup', a, b, c, d)
end
