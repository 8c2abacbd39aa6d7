local sum = 0
for i = 1, 10 do
  sum = sum + i
end
print("sum " .. sum)
local ok = pcall(error, "caught one")
print("pcall " .. tostring(ok))
error("the end")
