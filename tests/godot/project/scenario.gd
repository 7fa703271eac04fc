# Base of the test scenarios. It makes the VoiceWorker node from the test's
# settings (a JSON file that VOICE_TEST_SETTINGS names: paths arrive there in
# UTF-8, which Godot 3 does not assume of the environment), writes every
# signal that the node emits to the event log (one JSON object a line, with
# the milliseconds since the engine started and the frame) and offers waits on
# what the node said. Scenarios only drive the node and leave marks; the C++
# test reads the log and judges.
extends Node

const VoiceWorkerNode := preload("res://addons/voice_worker/voice_worker.gd")

var voice
# events, worker, model, data (rendered speech: NAME.raw, NAME.json) and
# speaker (the command that plays a raw file into the microphone).
var settings: Dictionary = _read_settings()
var _last_signal := {}


func _init() -> void:
	# Marks and waits go on while a scenario pauses the tree.
	pause_mode = PAUSE_MODE_PROCESS


# A game's root, as a game's own script would be: it connects to the node in
# its _ready, after the node has entered the tree and started the worker.
class Game:
	extends Node
	var scenario

	func _ready() -> void:
		scenario.game_ready()


func _ready() -> void:
	var game := build_game()
	configure(voice)
	add_child(game)
	run()


# The game's scene, with `voice` set to the VoiceWorker node inside it; the
# node starts the worker when the scene enters the tree.
func build_game() -> Node:
	voice = new_node()
	# A game's scene stops while the tree is paused; the node must not.
	var game := Game.new()
	game.scenario = self
	game.pause_mode = PAUSE_MODE_STOP
	game.add_child(voice)
	return game


func new_node():
	var node = VoiceWorkerNode.new()
	node.worker_path = settings["worker"]
	node.model_path = settings["model"]
	return node


# Scenarios override these.
func configure(_node) -> void:
	pass


func run():
	pass


# The game's _ready: where a game connects to the node.
func game_ready() -> void:
	watch(voice)


# Logs the node's signals under their names, behind `prefix` when one is given.
func watch(node, prefix := "") -> void:
	node.connect("command", self, "_on_signal5", [prefix + "command"])
	node.connect("recognition", self, "_on_signal3", [prefix + "recognition"])
	node.connect("status_changed", self, "_on_signal2", [prefix + "status_changed"])
	node.connect("level_changed", self, "_on_signal1", [prefix + "level_changed"])
	node.connect("devices_changed", self, "_on_signal1", [prefix + "devices_changed"])
	node.connect("worker_exited", self, "_on_signal1", [prefix + "worker_exited"])


func mark(name: String) -> void:
	_append({"ms": OS.get_ticks_msec(), "frame": Engine.get_idle_frames(), "mark": name})


# Waits until the node reports `state` (and `message`, unless empty); true
# when it did within `timeout` seconds. Always yields at least once.
func wait_state(state: String, timeout: float, message := "") -> bool:
	var deadline := OS.get_ticks_msec() + int(timeout * 1000)
	yield(get_tree(), "idle_frame")
	while OS.get_ticks_msec() < deadline:
		if voice.state == state and (message == "" or voice.message == message):
			return true
		yield(get_tree(), "idle_frame")
	mark("timed out waiting for " + state)
	return false


# Waits for the worker's start, enables the node and waits until it listens;
# true when both came in time. Always yields at least once.
func start_listening() -> bool:
	if not yield(wait_state("disabled", 10.0), "completed"):
		return false
	voice.enabled = true
	return yield(wait_state("ready", 5.0), "completed")


# Waits until the node emits `signal_name` after this call; true when it did.
func wait_signal(signal_name: String, timeout: float) -> bool:
	var deadline := OS.get_ticks_msec() + int(timeout * 1000)
	var before: int = _last_signal.get(signal_name, -1)
	_last_signal[signal_name] = -1
	yield(get_tree(), "idle_frame")
	while OS.get_ticks_msec() < deadline:
		if _last_signal[signal_name] != -1:
			return true
		yield(get_tree(), "idle_frame")
	_last_signal[signal_name] = before
	mark("timed out waiting for " + signal_name)
	return false


func sleep(seconds: float) -> void:
	var deadline := OS.get_ticks_msec() + int(seconds * 1000)
	yield(get_tree(), "idle_frame")
	while OS.get_ticks_msec() < deadline:
		yield(get_tree(), "idle_frame")


# Plays the rendered speech `name` into the virtual microphone and returns its
# words with their times from the start of playback: [{word, start_ms, end_ms}].
func speak(name: String) -> Array:
	var data: String = settings["data"]
	var truth := File.new()
	truth.open(data.plus_file(name + ".json"), File.READ)
	var words: Array = parse_json(truth.get_as_text())
	truth.close()
	var speaker: Array = settings["speaker"]
	var arguments := PoolStringArray(speaker.slice(1, speaker.size() - 1))
	arguments.append(data.plus_file(name + ".raw"))
	OS.execute(speaker[0], arguments, false)
	mark("speak " + name)
	return words


func quit() -> void:
	mark("quit")
	get_tree().quit()


func _on_signal1(a, name: String) -> void:
	_record(name, [a])


func _on_signal2(a, b, name: String) -> void:
	_record(name, [a, b])


func _on_signal3(a, b, c, name: String) -> void:
	_record(name, [a, b, c])


func _on_signal5(a, b, c, d, e, name: String) -> void:
	_record(name, [a, b, c, d, e])


func _record(name: String, arguments: Array) -> void:
	_last_signal[name] = OS.get_ticks_msec()
	_append({"ms": OS.get_ticks_msec(), "frame": Engine.get_idle_frames(), "signal": name, "args": arguments})


static func _read_settings() -> Dictionary:
	var file := File.new()
	file.open(OS.get_environment("VOICE_TEST_SETTINGS"), File.READ)
	var parsed = parse_json(file.get_as_text())
	file.close()
	return parsed if typeof(parsed) == TYPE_DICTIONARY else {}


# Opens, appends and closes for every line, so that the test can read the log
# while Godot runs (and after it was killed).
func _append(entry: Dictionary) -> void:
	var log_file := File.new()
	if log_file.file_exists(settings["events"]):
		log_file.open(settings["events"], File.READ_WRITE)
		log_file.seek_end()
	else:
		log_file.open(settings["events"], File.WRITE)
	log_file.store_line(to_json(entry))
	log_file.close()
