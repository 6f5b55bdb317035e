-- A desk gives its questions back in their places, and leaves when ARGV[3] is '1': ARGV P, desk,
-- leaving.
local desk, leaving = ARGV[2], ARGV[3]
release_all(desk, nil)
if leaving == '1' then
  redis.call('ZREM', P .. 'desks', desk)
  if queue_exists() then
    redis.call('XGROUP', 'DELCONSUMER', Q, G, desk)
  end
end
return 1
