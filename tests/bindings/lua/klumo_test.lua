-- klumo for Lua against klumo-sim: calls, errors as nil, message, code,
-- handlers and their errors, publishing to several subscribers, an event
-- loop's dispatch, closing.
local klumo = require "klumo"

local REQUEST, REPLY = 100, 101
local failures = 0

local function test(name, fn)
  local ok, err = pcall(fn)
  if ok then
    print("ok   " .. name)
  else
    failures = failures + 1
    print("FAIL " .. name .. ": " .. tostring(err))
  end
end

local function eq(got, want, what)
  if got ~= want then
    error(string.format("%s: got %s, want %s", what or "value", tostring(got), tostring(want)), 2)
  end
end

-- Polls the endpoints until done() holds; false after a generous deadline.
local function pump(eps, done)
  local deadline = os.time() + 30
  while os.time() < deadline do
    if done() then return true end
    for _, ep in ipairs(eps) do assert(ep:poll(5)) end
  end
  return done()
end

test("a call gets the echo of any payload up to the bound", function()
  local ep = assert(klumo.open())
  eq(ep:backend(), "sim")
  assert(ep:id() > 0 and ep:fd() >= 0)
  for _, payload in ipairs({ "", "hello", "a\0b\255", string.rep("x", klumo.MAX_PAYLOAD) }) do
    local reply, msg = ep:call(klumo.KERNEL, REQUEST, payload, REPLY, 20000)
    eq(reply, payload, msg)
  end
  ep:close()
end)

test("failures are nil, a message, the bus's code and errno's name", function()
  local ep = assert(klumo.open())
  local other = assert(klumo.open())
  other:attach(300, function() end) -- never answers
  local big = string.rep("b", klumo.MAX_PAYLOAD + 1)
  local cases = {
    { "too long", function() return ep:send_to(0, 300, big) end, klumo.MSG_ERR_TOOLONG },
    { "too long published", function() return ep:send(300, big) end, klumo.MSG_ERR_TOOLONG },
    { "too long a request", function() return ep:call(0, REQUEST, big, REPLY) end,
      klumo.MSG_ERR_TOOLONG },
    { "system id", function() return ep:send_to(0, 32, "") end, klumo.MSG_ERR, "EINVAL" },
    { "reserved id", function() return ep:attach(12289, print) end, klumo.MSG_ERR, "EINVAL" },
    { "nobody there", function() return ep:send_to(4242, 300, "x") end, klumo.MSG_ERR,
      "ECONNREFUSED" },
    { "no reply", function() return ep:call(other:id(), 300, "x", 301, 100) end, klumo.MSG_ERR,
      "ETIMEDOUT" },
    { "no reply of that id", function() return ep:call(0, REQUEST, "x", 103, 100) end,
      klumo.MSG_ERR, "ETIMEDOUT" },
  }
  for _, c in ipairs(cases) do
    local r, msg, code, err = c[2]()
    eq(r, nil, c[1])
    eq(type(msg), "string", c[1] .. ": message")
    eq(code, c[3], c[1] .. ": code")
    eq(err, c[4], c[1] .. ": errno")
  end
  local h = function() end
  assert(ep:attach(300, h))
  local r, _, code = ep:attach(300, h)
  eq(r, nil)
  eq(code, klumo.MSG_ERR_EXIST)
  assert(ep:detach(300, h))
  assert(ep:detach(300, h))
  assert(not pcall(ep.send_to, ep, -1, 300, ""), "a negative id is an argument error")
  eq(ep:call(0, REQUEST, "still", REPLY), "still")
  ep:close()
  other:close()
end)

test("a reply is only what the called endpoint sends", function()
  local caller, impostor = assert(klumo.open()), assert(klumo.open())
  -- Queued for the caller before the kernel's reply: the same id from
  -- another endpoint is not the reply.
  assert(impostor:send_to(caller:id(), REPLY, "impostor"))
  eq(caller:call(klumo.KERNEL, REQUEST, "real", REPLY), "real")
  caller:close()
  impostor:close()
end)

test("handlers get id, payload and sender; errors are reported and dispatch goes on", function()
  local ep = assert(klumo.open())
  local seen, errors = {}, {}
  ep:on_error(function(err, msg_id) errors[#errors + 1] = msg_id .. ": " .. tostring(err) end)
  assert(ep:attach(20481, function(_, payload) error("bad " .. payload, 0) end))
  assert(ep:attach(20481, function(id, payload, sender)
    seen[#seen + 1] = table.concat({ id, payload, sender }, " ")
  end))
  assert(ep:attach(20482, function(_, payload) seen[#seen + 1] = payload end))
  assert(ep:send_to(ep:id(), 20481, "one"))
  assert(ep:send_to(ep:id(), 20482, "two"))
  assert(ep:send_to(ep:id(), 20481, "three"))
  assert(pump({ ep }, function() return #seen == 3 end))
  eq(seen[1], "20481 one " .. ep:id())
  eq(seen[2], "two")
  eq(seen[3], "20481 three " .. ep:id())
  eq(#errors, 2)
  eq(errors[1], "20481: bad one")
  -- Handlers that must not: wait on or close their own endpoint.
  assert(ep:attach(20483, function() ep:call(0, REQUEST, "", REPLY) end))
  assert(ep:attach(20484, function() ep:close() end))
  assert(ep:send_to(ep:id(), 20483, ""))
  assert(ep:send_to(ep:id(), 20484, ""))
  assert(pump({ ep }, function() return #errors == 4 end))
  assert(errors[3]:find("cannot wait"), errors[3])
  assert(errors[4]:find("close"), errors[4])
  assert(not ep:closed())
  ep:close()
end)

test("a handler may detach itself, and stays detached", function()
  local ep = assert(klumo.open())
  local calls = 0
  local function once() calls = calls + 1; assert(ep:detach(20481, once)) end
  assert(ep:attach(20481, once))
  local other = 0
  assert(ep:attach(20482, function() other = other + 1 end))
  assert(ep:send_to(ep:id(), 20481, ""))
  assert(ep:send_to(ep:id(), 20481, ""))
  assert(ep:send_to(ep:id(), 20482, ""))
  assert(pump({ ep }, function() return other == 1 end))
  eq(calls, 1)
  ep:close()
end)

test("publishing reaches every subscriber", function()
  local subs, got = {}, {}
  for i = 1, 3 do
    subs[i] = assert(klumo.open())
    assert(subs[i]:attach(400, function(_, payload, sender) got[i] = { payload, sender } end))
  end
  local pub = assert(klumo.open())
  local all = { pub, subs[1], subs[2], subs[3] }
  -- The publisher learns of its subscribers as they answer its query.
  assert(pump(all, function()
    assert(pub:send(400, "news"))
    return got[1] and got[2] and got[3]
  end))
  for i = 1, 3 do
    eq(got[i][1], "news")
    eq(got[i][2], pub:id())
  end
  for _, ep in ipairs(all) do ep:close() end
end)

test("dispatch without waiting, for an event loop", function()
  local ep = assert(klumo.open())
  local n = 0
  assert(ep:attach(20481, function() n = n + 1 end))
  for _ = 1, 3 do assert(ep:send_to(ep:id(), 20481, "")) end
  local dispatched = 0
  assert(pump({}, function()
    dispatched = dispatched + assert(ep:dispatch())
    return n == 3
  end))
  assert(dispatched >= 3, "counted " .. dispatched) -- the bus's own frames count too
  eq(ep:poll(0), 0)
  ep:close()
end)

test("a closed endpoint says so; closing twice is fine; collection closes", function()
  local ep = assert(klumo.open())
  local id = ep:id()
  assert(ep:close())
  assert(ep:close())
  assert(ep:closed())
  assert(tostring(ep):find("closed"))
  local ok, err = pcall(ep.send, ep, 300, "")
  assert(not ok and err:find("closed"), err)
  -- The id is free again once the endpoint is closed, or collected (the
  -- daemon lets it go as it sees the connection end, a moment later).
  local function reopen()
    local again
    assert(pump({}, function() again = klumo.open(id); return again end))
    return again
  end
  local again = reopen()
  again = nil
  collectgarbage()
  collectgarbage()
  reopen():close()
end)

test("publish counts what it reached; wait_handler waits for a handler", function()
  local pub = assert(klumo.open())
  local r, _, code, err = pub:wait_handler(400, 100)
  eq(r, nil); eq(code, klumo.MSG_ERR); eq(err, "ETIMEDOUT")
  eq(pub:publish(400, "nobody"), 0)
  r, _, code = pub:publish(400, string.rep("x", klumo.MAX_PAYLOAD + 1))
  eq(r, nil); eq(code, klumo.MSG_ERR_TOOLONG)
  local subs, got = {}, {}
  for i = 1, 3 do
    subs[i] = assert(klumo.open())
    assert(subs[i]:attach(400, function(_, payload) got[i] = payload end))
  end
  assert(pub:wait_handler(400, 20000))
  local all = { pub, subs[1], subs[2], subs[3] }
  assert(pump(all, function() return pub:publish(400, "news") == 3 end))
  assert(pump(subs, function() return got[1] and got[2] and got[3] end))
  for _, ep in ipairs(all) do ep:close() end
end)

if failures > 0 then
  print(failures .. " failed")
  os.exit(1)
end
print("all passed")
