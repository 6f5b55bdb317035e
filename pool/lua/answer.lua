-- A desk ends its question: ARGV P, desk, qkey, kind ('A' answer, 'R' reject), the answer record,
-- the caller's own front instance. Accepted only while the desk holds the question and its client
-- has not left (the front withdraws it then). Returns 2 accepted, the question is the caller's own
-- front's (it delivers); 1 accepted, handed to its front's inbox; 0 refused, the question is gone;
-- -1 refused, the desk does not hold it.
local desk, qkey, kind, record, own = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6]
local id = redis.call('HGET', P .. 'index', qkey)
if not id then
  return 0
end
if holder_of(id) ~= desk then
  return -1
end
local f = entry(id)
if not f then
  drop_question(qkey, id, nil)
  return 0
end
drop_question(qkey, id, f.f)
local result = 2
if f.f ~= own then
  redis.call('RPUSH', P .. 'inbox:' .. f.f, table.concat({kind, qkey, desk, record}, SEP))
  publish('inbox', f.f)
  result = 1
end
publish('del', qkey, kind == 'A' and 'a' or 'r', desk)
tidy()
return result
