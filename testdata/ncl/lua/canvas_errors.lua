-- Argument errors are Lua errors the script can catch.
local function try(label, f, ...)
  local ok, err = pcall(f, ...)
  canvas:drawText(0, 0, label .. " " .. tostring(ok) .. " " .. tostring(err))
end
try("FILL", canvas.drawRect, canvas, "FILL", 0, 0, 10, 10)
try("round", canvas.drawRoundRect, canvas, 1, 0, 0, 10, 10, 1, 1)
try("text", canvas.drawLine, canvas, "a", 0, 0, 0)
try("self", canvas.drawLine, {}, 0, 0, 0, 0)
try("new", canvas.new, canvas, true)
try("outside", canvas.new, canvas, "../../../../../../../etc/passwd")
try("meta", function() return getmetatable(canvas) end)
