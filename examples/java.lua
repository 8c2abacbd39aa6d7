-- Lua using Java: ./velmora examples/java.lua
-- Classes come from velmora.bindClass (static members, with ':' for methods) and objects
-- from velmora.newInstance; their methods are called with ':'.
local Collections = velmora.bindClass("java.util.Collections")
local Integer = velmora.bindClass("java.lang.Integer")

-- Collections: a Java list and map filled from Lua.
local words = velmora.newInstance("java.util.ArrayList")
for word in ("pear fig banana apple cherry"):gmatch("%a+") do
  words:add(word)
end
local lengths = velmora.newInstance("java.util.TreeMap")
for i = 0, words:size() - 1 do
  local word = words:get(i)
  lengths:put(word, #word)
end
print("words: " .. words:toString())
print("lengths: " .. lengths:toString())

-- A static method.
print("Integer:parseInt('ff', 16) = " .. Integer:parseInt("ff", 16))

-- A Java interface implemented in Lua and handed to Java: Collections.sort calls compare.
local byLength = velmora.createProxy("java.util.Comparator", {
  compare = function(a, b)
    if #a ~= #b then return #a - #b end
    return a < b and -1 or a > b and 1 or 0
  end,
})
Collections:sort(words, byLength)
print("sorted by length in Java: " .. words:toString())

-- A Java exception becomes a Lua error that pcall catches.
local ok, message = pcall(Integer.parseInt, Integer, "not a number")
print("caught: " .. tostring(ok) .. ", " .. message)
