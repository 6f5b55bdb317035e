-- A station leaves: ARGV P, station name, instance. Its questions leave with it (their clients'
-- connections end with its run), its answers waiting are dropped.
local name, instance = ARGV[2], ARGV[3]
local key = P .. 'name:' .. name
if redis.call('GET', key) == instance then
  redis.call('DEL', key)
end
for _, qkey in ipairs(redis.call('SMEMBERS', P .. 'front:' .. instance)) do
  local id = redis.call('HGET', P .. 'index', qkey)
  local h = (id and holder_of(id)) or ''
  drop_question(qkey, id, nil)
  publish('del', qkey, 'w', h)
end
redis.call('DEL', P .. 'front:' .. instance, P .. 'inbox:' .. instance)
redis.call('ZREM', P .. 'fronts', instance)
tidy()
if not queue_exists() and redis.call('EXISTS', P .. 'fronts', P .. 'desks') == 0 then
  redis.call('DEL', P .. 'seq')
end
return 1
