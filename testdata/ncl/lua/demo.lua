-- The demo document's script: a navy panel with a yellow square, a lime square once the timer
-- ticked, the keys it got; GREEN shows the document's picture, RED ends the document.
local w, h = canvas:attrSize()
local keys, ticks, status = 0, 0, "loaded"

local function draw()
  canvas:attrColor("navy")
  canvas:drawRect("fill", 0, 0, w, h)
  canvas:attrColor("yellow")
  canvas:drawRect("fill", 10, 10, 40, 40)
  if ticks > 0 then
    canvas:attrColor("lime")
    canvas:drawRect("fill", 10, 60, 40, 40)
  end
  canvas:attrColor("white")
  canvas:attrFont("SansSerif", 14)
  canvas:drawText(60, 10, "keys " .. keys .. " ticks " .. ticks)
  canvas:drawText(60, 30, status)
  canvas:flush()
end

event.register(function(e)
  if e.class == "ncl" and e.type == "presentation" and e.action == "start" then
    status = "started"
    draw()
    event.timer(50, function()
      ticks = ticks + 1
      status = "tick"
      draw()
    end)
  elseif e.class == "key" and e.type == "press" then
    keys = keys + 1
    status = "key " .. e.key
    draw()
    if e.key == "GREEN" then
      event.post({class = "ncl", type = "presentation", label = "showPicture", action = "start"})
    elseif e.key == "RED" then
      event.post({class = "ncl", type = "presentation", action = "stop"})
    end
    return true
  end
end)
