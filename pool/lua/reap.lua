-- Run by every station every half second: ARGV P. Fronts that stopped beating take their
-- questions along (their clients' connections ended with them); questions of desks that stopped
-- renewing become free where they stand. Returns how many questions changed.
local now = now_ms()
local changed = 0
for _, front in ipairs(redis.call('ZRANGEBYSCORE', P .. 'fronts', '-inf', '(' .. now, 'LIMIT', 0, 16)) do
  for _, qkey in ipairs(redis.call('SMEMBERS', P .. 'front:' .. front)) do
    local id = redis.call('HGET', P .. 'index', qkey)
    local h = (id and holder_of(id)) or ''
    drop_question(qkey, id, nil)
    publish('del', qkey, 'f', h)
    changed = changed + 1
  end
  redis.call('DEL', P .. 'front:' .. front, P .. 'inbox:' .. front)
  redis.call('ZREM', P .. 'fronts', front)
end
if queue_exists() then
  for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', Q, G)) do
    local info = {}
    for i = 1, #c, 2 do
      info[c[i]] = c[i + 1]
    end
    if not desk_alive(info.name, now) then
      for _, p in ipairs(redis.call('XPENDING', Q, G, '-', '+', 100, info.name)) do
        redis.call('XACK', Q, G, p[1])
        local f = entry(p[1])
        if f then
          publish('hold', f.q, '')
          changed = changed + 1
        end
      end
      redis.call('XGROUP', 'DELCONSUMER', Q, G, info.name)
    end
  end
end
redis.call('ZREMRANGEBYSCORE', P .. 'desks', '-inf', '(' .. now)
tidy()
return changed
