-- A desk takes a question: ARGV P, desk, desk ttl ms, qkey ('' for the oldest free one). What it
-- held before goes back in its place. Returns {qkey, entry, front instance, front name, meta, the
-- last event's number}, or false when there is none (it then keeps what it held).
local desk, ttl, wanted = ARGV[2], tonumber(ARGV[3]), ARGV[4]
local now = now_ms()
redis.call('ZADD', P .. 'desks', now + ttl, desk)
if not queue_exists() then
  return false
end
local id
if wanted ~= '' then
  id = redis.call('HGET', P .. 'index', wanted)
  if not id or not takeable(id, desk, now) then
    return false
  end
else
  id = oldest_takeable(desk, now, nil)
  if not id then
    return false
  end
end
release_all(desk, id)
return hold(desk, id)
