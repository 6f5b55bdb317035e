-- A desk says it is alive and keeps its question: ARGV P, desk, desk ttl ms, qkey ('' when it
-- holds none). Returns {status, live desks}: 1 kept (or nothing held), 0 the question is gone,
-- -1 another desk holds it (or nobody: it was given back).
local desk, ttl, qkey = ARGV[2], tonumber(ARGV[3]), ARGV[4]
local now = now_ms()
redis.call('ZADD', P .. 'desks', now + ttl, desk)
local desks = redis.call('ZCOUNT', P .. 'desks', now, '+inf')
if qkey == '' then
  return {1, desks}
end
local id = redis.call('HGET', P .. 'index', qkey)
if not id then
  return {0, desks}
end
if holder_of(id) ~= desk then
  return {-1, desks}
end
redis.call('XCLAIM', Q, G, desk, 0, id, 'JUSTID')
return {1, desks}
