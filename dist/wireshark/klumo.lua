-- Wireshark dissector for the klumo message bus: netlink protocol 30, as a
-- capture of an nlmon device or `klumo capture` holds it (link type
-- netlink: a 16-byte cooked header, then the netlink message).
--
-- The bus's netlink header carries the frame's length alone, not the
-- netlink convention's header + payload, so the frames are taken here
-- before Wireshark's netlink dissector could misread them; captures of
-- other netlink protocols go on to it unchanged.

local NETLINK_PROTOCOL = 30
local FRAME_MAGIC = 0x20180921
local FRAME_VERSION = 1
local HDR = 20       -- frame header
local OVERHEAD = 24  -- header and checksum trailer
local LOG_RECORD = 204

local klumo = Proto("klumo", "klumo message bus")

local system_ids = { [1] = "announce", [2] = "withdraw", [3] = "query", [4] = "release", [34] = "log" }

local f = klumo.fields
f.nl_len = ProtoField.uint32("klumo.nl.len", "Netlink length (frame)", base.DEC)
f.nl_type = ProtoField.uint16("klumo.nl.type", "Netlink type", base.DEC)
f.nl_flags = ProtoField.uint16("klumo.nl.flags", "Netlink flags", base.HEX)
f.nl_seq = ProtoField.uint32("klumo.nl.seq", "Netlink sequence", base.DEC)
f.nl_pid = ProtoField.uint32("klumo.nl.pid", "Netlink port", base.DEC)
f.magic = ProtoField.uint32("klumo.magic", "Magic", base.HEX)
f.version = ProtoField.uint16("klumo.version", "Version", base.DEC)
f.reserved = ProtoField.bytes("klumo.reserved", "Reserved")
f.src = ProtoField.uint32("klumo.src", "Source endpoint", base.DEC)
f.dst = ProtoField.uint32("klumo.dst", "Destination endpoint", base.DEC)
f.msg_id = ProtoField.uint16("klumo.id", "Message id", base.DEC, system_ids)
f.payload_len = ProtoField.uint16("klumo.len", "Payload length", base.DEC)
f.payload = ProtoField.bytes("klumo.payload", "Payload")
f.crc = ProtoField.uint32("klumo.crc", "Checksum", base.HEX)
f.crc_computed = ProtoField.uint32("klumo.crc.computed", "Computed checksum", base.HEX)
f.crc_status = ProtoField.string("klumo.crc.status", "Checksum status")
f.verdict = ProtoField.string("klumo.verdict", "Verdict")
f.ids = ProtoField.uint32("klumo.ids", "Id (announced, or a released port)", base.DEC)
f.id_count = ProtoField.uint32("klumo.ids.count", "Ids listed", base.DEC)
f.log_level = ProtoField.uint32("klumo.log.level", "Level", base.DEC)
f.log_value = ProtoField.uint32("klumo.log.value", "Value", base.DEC)
f.log_time = ProtoField.absolute_time("klumo.log.time", "Time", base.UTC)
f.log_name = ProtoField.string("klumo.log.name", "Name")
f.log_text = ProtoField.string("klumo.log.text", "Text")
f.receiver = ProtoField.uint32("klumo.receiver", "Receiver (port)", base.DEC)
f.group = ProtoField.uint32("klumo.group", "Group", base.DEC)
f.delivery = ProtoField.string("klumo.delivery", "Delivery")

-- `klumo capture` names each packet's receiver in its comment (a group's
-- frame carries no destination of its own): "port 7 -> 9 group 1", with
-- " not delivered: REASON" when the receiver refused it.
local comment_field = nil
for _, name in ipairs({ "frame.comment", "pkt_comment" }) do
	local ok, fld = pcall(Field.new, name)
	if ok then comment_field = fld break end
end

-- CRC-32/BZIP2: polynomial 0x04C11DB7, not reflected, start and final
-- inversion 0xFFFFFFFF.
local crc_table = {}
for i = 0, 255 do
	local r = bit32.lshift(i, 24)
	for _ = 1, 8 do
		if bit32.btest(r, 0x80000000) then
			r = bit32.bxor(bit32.lshift(r, 1), 0x04C11DB7)
		else
			r = bit32.lshift(r, 1)
		end
	end
	crc_table[i] = r
end

-- The checksum covers the whole frame with its four trailer bytes as zero.
local function frame_crc(tvb, offset, frame_len)
	local c = 0xFFFFFFFF
	local trailer = frame_len - 4
	for i = 0, frame_len - 1 do
		local b = 0
		if i < trailer then b = tvb(offset + i, 1):uint() end
		c = bit32.bxor(crc_table[bit32.bxor(bit32.rshift(c, 24), b)], bit32.lshift(c, 8))
	end
	return bit32.bnot(c)
end

local function cstring(range)
	local s = range:raw()
	local nul = s:find("\0", 1, true)
	if nul then s = s:sub(1, nul - 1) end
	return s
end

-- As `klumo log` and klumo-logd show a record's fields: printable ASCII
-- stands for itself, every other byte and the backslash are \xNN, so that
-- no record drives the terminal that reads the capture.
local function escaped(s)
	return (s:gsub(".", function(c)
		local b = c:byte()
		if b >= 0x20 and b < 0x7f and b ~= 0x5c then return c end
		return string.format("\\x%02x", b)
	end))
end

local function dissect_frame(tvb, pinfo, tree, offset, frame_len)
	local t = tree:add(klumo, tvb(offset, frame_len), "klumo frame")
	if frame_len < HDR then
		t:add(f.verdict, "bad-length"):set_generated()
		return "short frame"
	end
	local magic = tvb(offset, 4):le_uint()
	local version = tvb(offset + 4, 2):le_uint()
	local src = tvb(offset + 8, 4):le_uint()
	local dst = tvb(offset + 12, 4):le_uint()
	local id = tvb(offset + 16, 2):le_uint()
	local plen = tvb(offset + 18, 2):le_uint()
	t:add_le(f.magic, tvb(offset, 4))
	t:add_le(f.version, tvb(offset + 4, 2))
	t:add(f.reserved, tvb(offset + 6, 2))
	t:add_le(f.src, tvb(offset + 8, 4))
	t:add_le(f.dst, tvb(offset + 12, 4))
	t:add_le(f.msg_id, tvb(offset + 16, 2))
	t:add_le(f.payload_len, tvb(offset + 18, 2))

	local verdict = "ok"
	if magic ~= FRAME_MAGIC or version ~= FRAME_VERSION then
		verdict = "bad-format"
	elseif plen + OVERHEAD ~= frame_len then
		verdict = "bad-length"
	end
	local have = math.min(plen, frame_len - HDR)
	if have > 0 then
		t:add(f.payload, tvb(offset + HDR, have))
	end
	if verdict == "ok" then
		local stored = tvb(offset + HDR + plen, 4):le_uint()
		local computed = frame_crc(tvb, offset, frame_len)
		t:add_le(f.crc, tvb(offset + HDR + plen, 4))
		t:add(f.crc_computed, computed):set_generated()
		if stored == computed then
			t:add(f.crc_status, "good"):set_generated()
		else
			t:add(f.crc_status, "bad"):set_generated()
			verdict = "bad-checksum"
		end
	end
	local v = t:add(f.verdict, verdict)
	v:set_generated()
	if verdict ~= "ok" then
		v:add_expert_info(PI_CHECKSUM, PI_WARN, "frame fails its checks: " .. verdict)
	end

	local what = system_ids[id] or ("msg " .. id)
	local info = string.format("%u -> %u %s", src, dst, what)
	if verdict == "ok" and (id == 1 or id == 4) then
		local n = math.floor(plen / 4)
		local ids = t:add(f.id_count, n)
		ids:set_generated()
		local list = {}
		for i = 0, n - 1 do
			local r = tvb(offset + HDR + 4 * i, 4)
			ids:add_le(f.ids, r)
			list[#list + 1] = tostring(r:le_uint())
		end
		info = info .. " [" .. table.concat(list, " ") .. "]"
	elseif verdict == "ok" and id == 34 and plen == LOG_RECORD then
		local p = offset + HDR
		local lt = t:add(klumo, tvb(p, LOG_RECORD), "Log record")
		lt:add_le(f.log_level, tvb(p, 4))
		lt:add_le(f.log_value, tvb(p + 4, 4))
		lt:add(f.log_time, tvb(p + 8, 4), NSTime.new(tvb(p + 8, 4):le_int(), 0))
		local name = escaped(cstring(tvb(p + 12, 32)))
		local text = escaped(cstring(tvb(p + 44, 160)))
		lt:add(f.log_name, tvb(p + 12, 32), name)
		lt:add(f.log_text, tvb(p + 44, 160), text)
		info = info .. string.format(" level %u %s: %s", tvb(p, 4):le_uint(), name, text)
	else
		info = info .. string.format(" (%u bytes)", plen)
	end
	if verdict ~= "ok" then info = info .. " [" .. verdict .. "]" end
	return info
end

-- One netlink message of the bus at `offset`: the 16-byte header, the frame.
local function dissect_message(tvb, pinfo, tree, offset)
	local left = tvb:len() - offset
	local nl = tree:add(klumo, tvb(offset, math.min(16, left)), "Netlink header")
	if left < 16 then return "short netlink message" end
	nl:add_le(f.nl_len, tvb(offset, 4))
	nl:add_le(f.nl_type, tvb(offset + 4, 2))
	nl:add_le(f.nl_flags, tvb(offset + 6, 2))
	nl:add_le(f.nl_seq, tvb(offset + 8, 4))
	nl:add_le(f.nl_pid, tvb(offset + 12, 4))
	local frame_len = tvb(offset, 4):le_uint()
	if frame_len > left - 16 then frame_len = left - 16 end
	local info = dissect_frame(tvb, pinfo, tree, offset + 16, frame_len)
	local c = comment_field and comment_field()
	if c then
		local text = tostring(c.value or c)
		local sender, receiver = text:match("^port (%d+) %-> (%d+)")
		if receiver then
			local route = tree:add(klumo, "Route (from the capture)")
			route:add(f.receiver, tonumber(receiver)):set_generated()
			local group = text:match(" group (%d+)")
			if group then route:add(f.group, tonumber(group)):set_generated() end
			local why = text:match(" not delivered: (.*)$")
			route:add(f.delivery, why and ("not delivered: " .. why) or "delivered"):set_generated()
			info = info .. " to " .. receiver
			if group then info = info .. " (group " .. group .. ")" end
			if why then info = info .. " [not delivered: " .. why .. "]" end
		end
	end
	return info
end

local encap = DissectorTable.get("wtap_encap")
local netlink = encap:get_dissector(wtap_encaps.NETLINK)

function klumo.dissector(tvb, pinfo, tree)
	-- Cooked header: ARPHRD_NETLINK (824) at 2, the protocol at 14.
	if tvb:len() < 16 or tvb(2, 2):uint() ~= 824 or tvb(14, 2):uint() ~= NETLINK_PROTOCOL then
		if netlink then return netlink:call(tvb, pinfo, tree) end
		return 0
	end
	pinfo.cols.protocol = "klumo"
	pinfo.cols.info = dissect_message(tvb, pinfo, tree, 16)
	return tvb:len()
end

encap:add(wtap_encaps.NETLINK, klumo)
