-- The start of the chunks that send a state's standard output to Java (the embedded states'
-- and the script engine's): io.write's text of its arguments, and print over a function that
-- writes one string. Errors are raised at the level of their callers' callers, as Lua's own.
local text, printer
do
  local select, type, error = select, type, error
  local concat, format = table.concat, string.format
  local G = _G

  function text(...)
    local parts, n = {}, select("#", ...)
    for i = 1, n do
      local value = select(i, ...)
      local kind = type(value)
      if kind == "number" then
        value = format("%.14g", value)
      elseif kind ~= "string" then
        error("bad argument #" .. i .. " to 'write' (string expected, got " .. kind .. ")", 3)
      end
      parts[i] = value
    end
    return concat(parts, "", 1, n)
  end

  function printer(write)
    return function(...)
      local parts, n = {}, select("#", ...)
      for i = 1, n do
        local shown = G.tostring((select(i, ...)))
        if type(shown) ~= "string" then
          error("'tostring' must return a string to 'print'", 2)
        end
        parts[i] = shown
      end
      write(concat(parts, "\t", 1, n) .. "\n")
    end
  end
end
