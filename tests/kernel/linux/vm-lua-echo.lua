-- On the device: a Lua script calls the kernel's echo (klumo_echo.ko)
-- through klumo's Lua module, and sees a refusal as nil, message, code.
local klumo = require "klumo"
local ep = assert(klumo.open())
assert(ep:backend() == "netlink", "on " .. tostring(ep:backend()))
local text = "lua on the device"
local reply, msg, code, err = ep:call(klumo.KERNEL, 100, text, 101, 10000)
assert(reply == text, "no echo: " .. tostring(msg) .. " " .. tostring(code) .. " " .. tostring(err))
local r, _, c = ep:send_to(klumo.KERNEL, 100, string.rep("x", klumo.MAX_PAYLOAD + 1))
assert(r == nil and c == klumo.MSG_ERR_TOOLONG, "a payload too long was not refused")
ep:close()
print("lua-echo: " .. reply)
