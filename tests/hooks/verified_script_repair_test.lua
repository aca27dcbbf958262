-- The verified script's repair run after a mission script of recording stubs: three inspectors
-- escorted, one dies unnoticed by the script, one reaches the HQ and dies there afterwards, the
-- mission is cleaned up. Usage: lua5.1 verified_script_repair_test.lua <repair.lua>
local repairPath = arg[1]
local file = assert(io.open(repairPath, 'rb'))
local repair = file:read('*a')
file:close()

-- ---- The game's script interface, recording ----
local calls = {}
local function Record(text)
  calls[table.getn(calls) + 1] = text
end
local function Count(prefix)
  local n = 0
  for _, text in ipairs(calls) do
    if string.sub(text, 1, string.len(prefix)) == prefix then n = n + 1 end
  end
  return n
end

local alive = {wmd_1 = true, wmd_2 = true, wmd_3 = true}
local actorNumbers = {wmd_1 = 101, wmd_2 = 102, wmd_3 = 103}
local timers = {}
local nextTimer = 1
local tray = {0, 0}

local env = {}
setmetatable(env, {__index = _G})
env.Utility_GetActor = function(name) return {name = name} end
env.Utility_GetActorAsInt = function(actor) return actorNumbers[actor.name] end
env.Utility_IsAlive = function(actor) return alive[actor.name] and 1 or 0 end
env.Event_RelativeTimer = function(seconds, callback)
  local handle = 'timer' .. nextTimer
  nextTimer = nextTimer + 1
  timers[handle] = callback
  Record('timer ' .. seconds .. ' ' .. callback)
  return handle
end
env.Event_Cancel = function(handle)
  timers[handle] = nil
  Record('cancel ' .. tostring(handle))
end
env.Blip_Remove = function(blip) Record('blip ' .. blip) end
env.HUD_GetTrayDisplay = function() return tray[1], tray[2] end
env.HUD_SetTrayDisplay = function(_, atPost, total)
  tray = {atPost, total}
  Record('tray ' .. atPost .. '/' .. total)
end
env.Radio_Play = function(line) Record('radio ' .. line) end

-- ---- A mission script of recording stubs ----
local mission = [[
tInspectors = {'wmd_1', 'wmd_2', 'wmd_3'}
tInspectorEvents = {}
sInspectionTray = 'inspection'
sInspectorDeadRadio = 'radio_inspector_dead'
function OnInspectorDelivered(actor, success, attached)
  Record('delivered ' .. tostring(actor) .. ' ' .. tostring(success) .. ' ' .. tostring(attached))
end
tObjectives = {{callback = OnInspectorDelivered, remaining = 3, destinationBlip = 'hq',
                targets = {{actor = 'wmd_1', events = {'e1a', 'e1b'}, blip = 'b1'},
                           {actor = 'wmd_2', events = {'e2'}, blip = 'b2'},
                           {actor = 'wmd_3', events = {}, blip = 'b3'}}}}
function post_InitialNotifications() Record('retail post_InitialNotifications') end
function TargetActorDestroyed(actor) Record('retail destroyed') end
function StartInspection(site) Record('retail start ' .. site) end
function OnInspecterAtPost(actor, site) Record('retail at-post ' .. actor) end
function OnInspectionComplete(site) Record('retail complete') end
function CancelInspection(site)
  for _, name in pairs(tInspectors) do
    for _, event in pairs(tInspectorEvents[name]) do Record('retail cancel ' .. event) end
  end
  Record('retail cancel-inspection')
end
function OnInspectorDeliveredToHQ(actor) Record('retail delivered-to-hq ' .. actor) end
function InspectorEntersHQ() Record('retail enters-hq') end
function OnInspectorAtHQ(actor) Record('retail at-hq ' .. actor) end
function pre_MissionCleanup() Record('retail cleanup') end
function mission_MissionFailure2() Record('mission failure') end
function mission_HeroKilled2() end
]]
env.Record = Record

local chunk = assert(loadstring(mission .. repair, 'verified script'))
setfenv(chunk, env)
chunk()

local failures = 0
local function Expect(condition, what)
  if not condition then
    failures = failures + 1
    io.stderr:write('FAILED: ' .. what .. '\n')
  end
end
local function FireTimers()
  local due = timers
  timers = {}
  for _, callback in pairs(due) do env[callback]() end
end

env.post_InitialNotifications()
Expect(Count('retail post_InitialNotifications') == 1, 'the retail function runs under its wrapper')
Expect(Count('timer 0.25 Velko_WmdInspectorsPoll') == 1, 'the poll starts every 0.25 s')

env.StartInspection('site_a')
env.OnInspecterAtPost('wmd_1', 'site_a')
env.OnInspecterAtPost('wmd_1', 'site_a')
Expect(Count('retail at-post wmd_1') == 1, 'a repeated arrival is ignored')
env.OnInspecterAtPost('wmd_2', 'site_old')
Expect(Count('retail at-post wmd_2') == 0, 'an arrival queued for an earlier site is ignored')
Expect(tray[1] == 1 and tray[2] == 3, 'the tray counts one at the post of three alive')

-- wmd_2 dies where the script does not notice: the poll reports it once.
alive.wmd_2 = false
FireTimers()
FireTimers()
FireTimers()
Expect(Count('delivered wmd_2 false false') == 1, 'the dead inspector is reported once')
Expect(Count('cancel e2') == 1, 'its pending events are cancelled')
Expect(Count('blip b2') == 1, 'its blip is removed')
Expect(env.tObjectives[1].remaining == 2, 'the objective has one target less')
Expect(Count('blip hq') == 0, 'the destination blip stays while targets remain')
env.TargetActorDestroyed({name = 'wmd_2'})
Expect(Count('retail destroyed') == 0, 'a destroyed inspector already reported is ignored')
Expect(tray[2] == 2, 'the tray counts two alive')

-- wmd_1 and wmd_3 reach the HQ; wmd_3 dies afterwards: a delivery, not a death.
env.InspectorEntersHQ()
env.OnInspectorAtHQ('wmd_1')
env.OnInspectorAtHQ('wmd_3')
alive.wmd_3 = false
FireTimers()
env.OnInspectorAtHQDied('wmd_3')
Expect(Count('delivered wmd_3') == 0, 'a delivered inspector is not reported dead')
Expect(Count('mission failure') == 0, 'the mission goes on')

env.CancelInspection('site_a')
Expect(Count('retail cancel-inspection') == 1, 'the cancellation finds its event tables')

-- Cleanup stops the poll.
local timersBefore = Count('timer ')
env.pre_MissionCleanup()
Expect(Count('retail cleanup') == 1, 'the retail cleanup runs')
FireTimers()
Expect(Count('timer ') == timersBefore, 'the poll is not scheduled again after cleanup')
Expect(next(timers) == nil, 'no poll is pending after cleanup')

if failures ~= 0 then os.exit(1) end
print('repair ok')
