local worker = ...
local x = worker * 10
host:inc(1)
print("worker " .. worker .. " x " .. x)
