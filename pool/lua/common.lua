-- Shared by every pool script (put before each one). ARGV[1] is the key prefix "<PoolName>:v1:".
-- A standalone primary runs them: keys are built here from the prefix.
local P = ARGV[1]
local Q = P .. 'queue'
local G = 'desks'
local SEP = '\31'

local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

-- Every change is told on the events channel, numbered so that a listener sees what it missed.
local function publish(...)
  local seq = redis.call('INCR', P .. 'seq')
  redis.call('PUBLISH', P .. 'events', table.concat({tostring(seq), ...}, SEP))
  return seq
end

local function queue_exists()
  return redis.call('EXISTS', Q) == 1
end

local function ensure_queue()
  if not queue_exists() then
    redis.call('XGROUP', 'CREATE', Q, G, '0', 'MKSTREAM')
  end
end

-- The queue goes with its last question, and the group's consumers with it.
local function tidy()
  if queue_exists() and redis.call('XLEN', Q) == 0 then
    redis.call('DEL', Q)
  end
end

-- The desk that holds a stream entry (its consumer in the group), or false.
local function holder_of(id)
  local p = redis.call('XPENDING', Q, G, id, id, 1)
  if #p == 0 then
    return false
  end
  return p[1][2]
end

local function desk_alive(desk, now)
  local expiry = redis.call('ZSCORE', P .. 'desks', desk)
  return expiry and tonumber(expiry) >= now
end

-- The fields of one stream entry as a table, or false when it is gone.
local function entry(id)
  local r = redis.call('XRANGE', Q, id, id)
  if #r == 0 then
    return false
  end
  local f = {}
  local kv = r[1][2]
  for i = 1, #kv, 2 do
    f[kv[i]] = kv[i + 1]
  end
  return f
end

local function drop_question(qkey, id, front)
  if id then
    redis.call('XACK', Q, G, id)
    redis.call('XDEL', Q, id)
  end
  redis.call('HDEL', P .. 'index', qkey)
  redis.call('DEL', P .. 'pic:' .. qkey)
  if front then
    redis.call('SREM', P .. 'front:' .. front, qkey)
  end
end

-- Gives back every question `desk` holds but `keep`, in place, and says so.
local function release_all(desk, keep)
  if not queue_exists() then
    return
  end
  local held = redis.call('XPENDING', Q, G, '-', '+', 100, desk)
  for _, p in ipairs(held) do
    if p[1] ~= keep then
      redis.call('XACK', Q, G, p[1])
      local f = entry(p[1])
      if f then
        publish('hold', f.q, '')
      end
    end
  end
end

-- A question a desk may take: free, held by this desk, or held by a desk that stopped renewing.
local function takeable(id, desk, now)
  local h = holder_of(id)
  return (not h) or h == desk or not desk_alive(h, now)
end

-- The oldest takeable entry but `except`, or false.
local function oldest_takeable(desk, now, except)
  if not queue_exists() then
    return false
  end
  local start = '-'
  while true do
    local batch = redis.call('XRANGE', Q, start, '+', 'COUNT', 32)
    for _, e in ipairs(batch) do
      if e[1] ~= except and takeable(e[1], desk, now) then
        return e[1]
      end
    end
    if #batch < 32 then
      return false
    end
    start = '(' .. batch[#batch][1]
  end
end

-- `desk` holds entry `id` from now on; the question as a desk shows it (its picture is fetched
-- apart, from P pic:<qkey>), with the number of the last event so far (events before it are older
-- news than this reply).
local function hold(desk, id)
  local before = holder_of(id)
  redis.call('XCLAIM', Q, G, desk, 0, id, 'FORCE', 'JUSTID')
  local f = entry(id)
  local seq
  if before ~= desk then
    seq = publish('hold', f.q, desk)
  else
    seq = tonumber(redis.call('GET', P .. 'seq') or '0')
  end
  return {f.q, id, f.f, f.n, f.m, seq}
end
