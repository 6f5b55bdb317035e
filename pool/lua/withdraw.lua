-- A front takes one question out (its client left): ARGV P, front instance, qkey.
-- Returns 1 when it was there.
local instance, qkey = ARGV[2], ARGV[3]
local id = redis.call('HGET', P .. 'index', qkey)
if not id then
  return 0
end
local h = holder_of(id) or ''
drop_question(qkey, id, instance)
publish('del', qkey, 'w', h)
tidy()
return 1
