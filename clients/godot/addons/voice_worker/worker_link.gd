# The game's end of the datagram link with the worker: one UDP socket on
# 127.0.0.1, from which every datagram to the worker leaves (the worker drops
# datagrams from any other port) and at which the worker's datagrams arrive.
# The worker's own port is learned from its first datagram of this session;
# from then on datagrams from any other source are dropped, and so are those
# of another session, always.
extends Reference

const LOOPBACK := "127.0.0.1"
# Godot 3 cannot tell which port a socket bound to port 0 got, so the link
# picks one from the dynamic range itself and tries again when it is taken.
const FIRST_PORT := 49152
const LAST_PORT := 65535
const BIND_ATTEMPTS := 64
# Bounds the work of one frame; the rest waits for the next frame.
const MAX_READS := 64

var session := ""
var port := 0
var worker_port := 0

var _socket := PacketPeerUDP.new()


# Binds the socket and makes a fresh session token; OK or the bind's error.
func open() -> int:
	session = _fresh_token()
	var rng := RandomNumberGenerator.new()
	rng.randomize()
	var error := ERR_CANT_CREATE
	for _attempt in range(BIND_ATTEMPTS):
		var candidate := rng.randi_range(FIRST_PORT, LAST_PORT)
		error = _socket.listen(candidate, LOOPBACK)
		if error == OK:
			port = candidate
			return OK
	return error


func close() -> void:
	_socket.close()


# The worker's datagrams waiting now, each a Dictionary, in arrival order.
func receive() -> Array:
	var accepted := []
	var reads := 0
	while reads < MAX_READS and _socket.get_available_packet_count() > 0:
		reads += 1
		var bytes := _socket.get_packet()
		if _socket.get_packet_ip() != LOOPBACK:
			continue
		var source := _socket.get_packet_port()
		if worker_port != 0 and source != worker_port:
			continue
		var parsed := JSON.parse(bytes.get_string_from_utf8())
		if parsed.error != OK or typeof(parsed.result) != TYPE_DICTIONARY:
			continue
		var datagram: Dictionary = parsed.result
		if typeof(datagram.get("session")) != TYPE_STRING or datagram["session"] != session:
			continue
		if worker_port == 0:
			worker_port = source
			_socket.set_dest_address(LOOPBACK, worker_port)
		accepted.append(datagram)
	return accepted


# Sends `datagram` with this link's session; false while the worker's port is
# not known yet (nothing can be sent before the worker's first datagram).
func send(datagram: Dictionary) -> bool:
	if worker_port == 0:
		return false
	datagram["session"] = session
	return _socket.put_packet(JSON.print(datagram).to_utf8()) == OK


static func _fresh_token() -> String:
	if ClassDB.class_exists("Crypto"):
		return Crypto.new().generate_random_bytes(16).hex_encode()
	var rng := RandomNumberGenerator.new()
	rng.randomize()
	var token := ""
	for _i in range(4):
		token += "%08x" % rng.randi()
	return token
