-- A desk sends its question to the end, free, and takes the oldest other takeable one: ARGV P, desk,
-- desk ttl ms, qkey. Returns the question taken (as take does), false when no
-- other waits (nothing changes), or 0 when the desk does not hold qkey.
local desk, ttl, qkey = ARGV[2], tonumber(ARGV[3]), ARGV[4]
local now = now_ms()
redis.call('ZADD', P .. 'desks', now + ttl, desk)
local id = redis.call('HGET', P .. 'index', qkey)
if not id or holder_of(id) ~= desk then
  return 0
end
local next_id = oldest_takeable(desk, now, id)
if not next_id then
  return false
end
local f = entry(id)
redis.call('XACK', Q, G, id)
redis.call('XDEL', Q, id)
local moved = redis.call('XADD', Q, '*', 'q', f.q, 'f', f.f, 'n', f.n, 'm', f.m)
redis.call('HSET', P .. 'index', qkey, moved)
publish('move', qkey, moved)
return hold(desk, next_id)
