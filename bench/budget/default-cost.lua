-- Work of a default state in which the interpreter checks its operands' length: calls and
-- returns, varargs, concatenation, comparisons and next. Prints seconds of CPU per part.
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local function pass(...) return ... end
local parts = {
  {"calls and returns", function() return fib(30) end},
  {"varargs", function() local n = 0 for i = 1, 2e6 do n = n + select('#', pass(i, i, i)) end return n end},
  {"concatenation", function() local s = 0 for i = 1, 3e5 do s = s + #("item" .. i .. "/" .. i) end return s end},
  {"long concatenation", function() local l = ("x"):rep(1000) local s = 0 for i = 1, 2e5 do s = s + #(l .. i) end return s end},
  {"comparisons", function() local a, b, n = "abcdef", "abcdeg", 0 for i = 1, 1e7 do if a < b then n = n + 1 end end return n end},
  {"next", function() local t = {} for i = 1, 1000 do t[i] = i t["k" .. i] = i end
    local n = 0 for r = 1, 3000 do for k, v in pairs(t) do n = n + 1 end end return n end},
}
for _, part in ipairs(parts) do
  local start = os.clock()
  part[2]()
  io.write(part[1], "\t", string.format("%.4f", os.clock() - start), "\n")
end
