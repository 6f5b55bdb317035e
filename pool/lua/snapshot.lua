-- Everything waiting, for a station that (re)starts its view: ARGV P. Returns {seq, live desks,
-- then per question in queue order {qkey, entry, front instance, front name, holder, meta}}.
local now = now_ms()
local out = {tonumber(redis.call('GET', P .. 'seq') or '0'), redis.call('ZCOUNT', P .. 'desks', now, '+inf')}
if not queue_exists() then
  return out
end
local holders = {}
for _, p in ipairs(redis.call('XPENDING', Q, G, '-', '+', 100000)) do
  holders[p[1]] = p[2]
end
for _, e in ipairs(redis.call('XRANGE', Q, '-', '+')) do
  local f = {}
  local kv = e[2]
  for i = 1, #kv, 2 do
    f[kv[i]] = kv[i + 1]
  end
  out[#out + 1] = {f.q, e[1], f.f, f.n, holders[e[1]] or '', f.m}
end
return out
