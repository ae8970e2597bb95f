#!/bin/sh
# The Python and Lua modules as installed (Debian's python3 and lua5.1 find
# them in their own paths): a call between two endpoints of each, on the
# klumo-sim that KLUMO_SIM_SOCKET names.
set -eu
/usr/bin/python3 - <<'PY'
import threading
import klumo

with klumo.Endpoint() as a, klumo.Endpoint() as b:
    b.attach(300, lambda msg_id, payload, sender: b.send_to(sender, 301, payload[::-1]))
    stop = threading.Event()
    def serve():
        import selectors
        with selectors.DefaultSelector() as sel:
            sel.register(b.fileno(), selectors.EVENT_READ)
            while not stop.is_set():
                if sel.select(0.05):
                    b.dispatch()
    t = threading.Thread(target=serve)
    t.start()
    try:
        assert a.call(b.id, 300, b"python", 301, timeout=20) == b"nohtyp"
    finally:
        stop.set()
        t.join()
print("python3-klumo: a call answered")
PY
lua5.1 - <<'LUA'
local klumo = require "klumo"
local ep = assert(klumo.open())
local got
assert(ep:attach(20481, function(_, payload) got = payload end))
assert(ep:send_to(ep:id(), 20481, "lua"))
for _ = 1, 2000 do if got then break end; assert(ep:poll(10)) end
assert(got == "lua", "no message to itself")
local r, msg, code, err = ep:call(4242, 300, "x", 301, 100)
assert(r == nil and code == klumo.MSG_ERR and err == "ECONNREFUSED", msg)
ep:close()
print("lua-klumo: a message to itself, and a refusal")
LUA
