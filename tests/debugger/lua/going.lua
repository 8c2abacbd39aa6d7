for i = 1, 3 do
  print("step " .. i)
end
print("finished")
