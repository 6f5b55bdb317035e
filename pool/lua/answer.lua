-- A desk ends its question and takes the next: ARGV P, desk, qkey, kind ('A' answer, 'R' reject),
-- the answer record, the caller's own front instance, desk ttl ms.
-- Accepted only while the desk holds the question and its client has not left (the front withdraws
-- it then). Returns {result} or, when accepted and another question is free, {result, then the
-- question the desk takes next as take returns it}. result: 2 accepted, the question is the caller's
-- own front's (it delivers); 1 accepted, handed to its front's inbox; 0 refused, the question is
-- gone; -1 refused, the desk does not hold it.
local desk, qkey, kind, record, own, ttl = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6], tonumber(ARGV[7])
local id = redis.call('HGET', P .. 'index', qkey)
if not id then
  return {0}
end
if holder_of(id) ~= desk then
  return {-1}
end
local f = entry(id)
if not f then
  drop_question(qkey, id, nil)
  return {0}
end
drop_question(qkey, id, f.f)
local result = 2
if f.f ~= own then
  local item = table.concat({kind, qkey, desk, record}, SEP)
  redis.call('RPUSH', P .. 'inbox:' .. f.f, item)
  -- The event carries the item too: the front delivers at once and reads the list afterwards.
  publish('inbox', f.f, item)
  result = 1
end
publish('del', qkey, kind == 'A' and 'a' or 'r', desk)
-- The desk wants the next at once: taken in the same step, as an operator's next question is.
local now = now_ms()
redis.call('ZADD', P .. 'desks', now + ttl, desk)
local next_id = oldest_takeable(desk, now, nil)
if not next_id then
  tidy()
  return {result}
end
local taken = hold(desk, next_id)
table.insert(taken, 1, result)
return taken
