-- Runs with: ./velmora examples/hello.lua [name]
local name = ... or "world"
print(("Hello, %s, from %s!"):format(name, _VERSION))

-- Lua reaches Java through the velmora module.
local Math = velmora.bindClass("java.lang.Math")
print("Math:max(3, 7) = " .. Math:max(3, 7))

local list = velmora.newInstance("java.util.ArrayList")
for word in ("java and lua together"):gmatch("%a+") do
  list:add(word)
end
print("an ArrayList of " .. list:size() .. " words: " .. list:toString())

local builder = velmora.newInstance("java.lang.StringBuilder", name)
print("reversed by Java: " .. builder:reverse():toString())
