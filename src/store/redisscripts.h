// The Redis store's Lua scripts, as the server runs them; seen by the
// store and by the tests that call a script directly.
#pragma once

namespace tolvexap {

// KEYS: counters, producers[, log stream]
// ARGV: producer, sequence, now, increment ("1"/"0"), field, repeat
// ("1"/"0")[, head, tail]
// Answers the counter text, or 0 for a sequence applied before. A repeat
// of the producer's last call (its answer lost on the way) answers what
// that call answered. The producer's entry is "SEQ:LASTUSE:ANSWER"; an
// entry of before, "SEQ:LASTUSE", has no answer to give. A field is read
// as the file store reads a 16-byte slot.
inline constexpr const char* kCountScript = R"lua(
local function slot_value(raw)
  if not raw then return 0 end
  local s = string.sub(raw, 1, 16)
  local nul = string.find(s, '\0', 1, true)
  if nul then s = string.sub(s, 1, nul - 1) end
  local at, n = 1, #s
  while at <= n do
    local b = string.byte(s, at)
    if b ~= 32 and (b < 9 or b > 13) then break end
    at = at + 1
  end
  local negative = false
  local sign = string.byte(s, at)
  if sign == 43 or sign == 45 then
    negative = sign == 45
    at = at + 1
  end
  local value = 0
  while at <= n do
    local b = string.byte(s, at)
    if b < 48 or b > 57 then break end
    value = value * 10 + (b - 48)
    if value > 999999999 then value = 999999999 end
    at = at + 1
  end
  if negative then return 0 end
  return value
end

local counters, producers, stream = KEYS[1], KEYS[2], KEYS[3]
if stream then
  local held = redis.call('TYPE', stream)['ok']
  if held ~= 'none' and held ~= 'stream' then
    return redis.error_reply('WRONGTYPE ' .. stream .. ' is a ' .. held .. ', not a stream')
  end
end
local last = redis.call('HGET', producers, ARGV[1])
if last then
  local applied = tonumber(string.match(last, '^%d+'))
  local sequence = tonumber(ARGV[2])
  if applied and sequence <= applied then
    if ARGV[6] == '1' and sequence == applied then
      local answer = string.match(last, '^%d+:%d+:(%d%d%d%d%d%d%d%d%d)$')
      if answer then return answer end
    end
    return 0
  end
end
local text = '000000000'
if redis.call('EXISTS', counters) == 0 then
  local fields = {}
  for slot = 0, 255 do
    fields[#fields + 1] = tostring(slot)
    fields[#fields + 1] = text
  end
  redis.call('HSET', counters, unpack(fields))
else
  local value = slot_value(redis.call('HGET', counters, ARGV[5]))
  if ARGV[4] == '1' and value < 999999999 then value = value + 1 end
  text = string.format('%09d', value)
  redis.call('HSET', counters, ARGV[5], text)
end
redis.call('HSET', producers, ARGV[1], ARGV[2] .. ':' .. ARGV[3] .. ':' .. text)
if stream then redis.call('XADD', stream, '*', 'r', ARGV[7] .. text .. ARGV[8]) end
return text
)lua";

// KEYS: counters
// ARGV: existed ("1"/"0"), then per change: field, had ("1"/"0"), was, value
// Answers 1 when it wrote, 0 when anything differed.
inline constexpr const char* kCompareAndSetScript = R"lua(
local exists = redis.call('EXISTS', KEYS[1]) == 1
if exists ~= (ARGV[1] == '1') then return 0 end
for i = 2, #ARGV, 4 do
  local current = redis.call('HGET', KEYS[1], ARGV[i])
  if ARGV[i + 1] == '1' then
    if current ~= ARGV[i + 2] then return 0 end
  elseif current then
    return 0
  end
end
if not exists then
  local fields = {}
  for slot = 0, 255 do
    fields[#fields + 1] = tostring(slot)
    fields[#fields + 1] = '000000000'
  end
  redis.call('HSET', KEYS[1], unpack(fields))
end
for i = 2, #ARGV, 4 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 3]) end
return 1
)lua";

// KEYS: counters
// ARGV: per slot: field, text
// Makes the hash when missing (every counter "000000000"), then writes
// each text, reading nothing it depends on: hits never make it fail.
// Answers 1 or 0 for whether it made the hash, then what each field held
// just before (nil: absent).
inline constexpr const char* kSetFieldsScript = R"lua(
local made = 0
if redis.call('EXISTS', KEYS[1]) == 0 then
  made = 1
  local fields = {}
  for slot = 0, 255 do
    fields[#fields + 1] = tostring(slot)
    fields[#fields + 1] = '000000000'
  end
  redis.call('HSET', KEYS[1], unpack(fields))
end
local was = {made}
for i = 1, #ARGV, 2 do was[#was + 1] = redis.call('HGET', KEYS[1], ARGV[i]) end
if #ARGV > 0 then redis.call('HSET', KEYS[1], unpack(ARGV)) end
return was
)lua";

// KEYS: producers, trim cursor
// ARGV: horizon (seconds), page size
// One HSCAN page from where the last trim stopped; removes the producers
// last used before the horizon, their entries of either form
// ("SEQ:LASTUSE" or "SEQ:LASTUSE:ANSWER"). Answers how many it removed.
inline constexpr const char* kTrimScript = R"lua(
local cursor = redis.call('GET', KEYS[2]) or '0'
local page = redis.call('HSCAN', KEYS[1], cursor, 'COUNT', ARGV[2])
local entries = page[2]
local horizon = tonumber(ARGV[1])
local removed = 0
for i = 1, #entries, 2 do
  local used = tonumber(string.match(entries[i + 1], '^%d+:(%d+)'))
  if used and used < horizon then
    redis.call('HDEL', KEYS[1], entries[i])
    removed = removed + 1
  end
end
if page[1] == '0' then redis.call('DEL', KEYS[2]) else redis.call('SET', KEYS[2], page[1]) end
return removed
)lua";

}  // namespace tolvexap
