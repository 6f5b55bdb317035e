-- A front puts one question in: ARGV P, front instance, front name, qkey, meta, holder (a desk that
-- already holds it, or ''), front ttl ms, '1' when it publishes again. The picture came just before,
-- in the same transaction, to P pic:<qkey>:new (in pieces that each fill one allocation of the
-- server): it becomes the question's, or goes. Returns 1 when added, 0 when it is there already or
-- (publishing again) its answer already waits for the front.
local instance, front_name, qkey, meta, holder, ttl, again =
  ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6], tonumber(ARGV[7]), ARGV[8]
local staged = P .. 'pic:' .. qkey .. ':new'
if redis.call('HEXISTS', P .. 'index', qkey) == 1 then
  redis.call('DEL', staged)
  return 0
end
if again == '1' then
  local mark = qkey .. SEP
  for _, item in ipairs(redis.call('LRANGE', P .. 'inbox:' .. instance, 0, -1)) do
    if string.sub(item, 3, 2 + #mark) == mark then
      redis.call('DEL', staged)
      return 0
    end
  end
end
local now = now_ms()
ensure_queue()
local id = redis.call('XADD', Q, '*', 'q', qkey, 'f', instance, 'n', front_name, 'm', meta)
redis.call('HSET', P .. 'index', qkey, id)
if redis.call('EXISTS', staged) == 1 then
  redis.call('RENAME', staged, P .. 'pic:' .. qkey)
end
redis.call('SADD', P .. 'front:' .. instance, qkey)
redis.call('ZADD', P .. 'fronts', now + ttl, instance)
if holder ~= '' then
  redis.call('ZADD', P .. 'desks', 'GT', now + ttl, holder)
  redis.call('XCLAIM', Q, G, holder, 0, id, 'FORCE', 'JUSTID')
end
publish('add', qkey, id, instance, front_name, holder, meta)
return 1
