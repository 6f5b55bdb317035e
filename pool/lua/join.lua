-- A station joins, and beats: ARGV P, station name, instance, ttl ms, front ('1' or '0').
-- Returns {status, live desks}: 0 the name belongs to another live station; 1 joined; 2 joined and
-- its front was unknown (first join, or its questions were taken away meanwhile: publish them again).
local name, instance, ttl, front = ARGV[2], ARGV[3], tonumber(ARGV[4]), ARGV[5]
local now = now_ms()
local key = P .. 'name:' .. name
local current = redis.call('GET', key)
local desks = redis.call('ZCOUNT', P .. 'desks', now, '+inf')
if current and current ~= instance then
  return {0, desks}
end
redis.call('SET', key, instance, 'PX', ttl)
local status = 1
if front == '1' then
  if not redis.call('ZSCORE', P .. 'fronts', instance) then
    status = 2
  end
  redis.call('ZADD', P .. 'fronts', now + ttl, instance)
end
-- The pool's own keys live while some station beats: when the last one dies unannounced they go.
for _, key in ipairs({'fronts', 'desks', 'seq'}) do
  redis.call('PEXPIRE', P .. key, ttl * 4)
end
return {status, desks}
