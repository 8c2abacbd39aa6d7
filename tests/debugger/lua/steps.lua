local worker = ...
local function inner(x)
  local y = x * 2
  return y
end
local function outer(n)
  local t = {n = n, list = {1, 2, 3}}
  local r = host:callBack(inner, n)
  return r + #t.list
end
for round = 1, 2 do
  print("round " .. round .. " " .. outer(round))
end
print("steps done " .. worker)
