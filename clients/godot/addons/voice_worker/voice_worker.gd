# Runs the offline voice-command worker for the game and speaks its side of
# the datagram protocol. Add one to a scene or as an autoload, set `enabled`
# and connect `command` (README.md beside this file says more):
#
#     $VoiceWorker.connect("command", self, "_on_voice_command")
#     func _on_voice_command(word, id, confidence, latency_ms, confidence_available): cast(word)
#
# Entering the tree starts the worker with a fresh session token, the game's
# process id and the port of the node's own loopback socket; leaving it (the
# game quitting and re-parenting included) sends "shutdown" and gives the
# worker a moment to end. A failure to start is signalled after the frame's
# _ready calls, so that a parent connecting in its _ready hears it. The node
# keeps running while the tree is paused: the worker closes the microphone
# after 2 s without a control, so set `enabled` to false for quiet.
extends Node
class_name VoiceWorker

# A spoken spell word, while enabled: one of вода, воздух, волна, молния,
# огонь, ураган, фаербол, электро. `id` counts 1, 2, 3 … for the worker's life.
# `confidence` (0.0 to 1.0) is known only when `confidence_available` is true:
# the fast path, which trusts a hypothesis that has held still, has none and
# sends 0.0 with `confidence_available` false.
signal command(word, id, confidence, latency_ms, confidence_available)
# Every result of the recognizer, accepted or not; `reason` says why not.
signal recognition(accepted, text, reason)
# The worker's state ("loading", "disabled", "opening", "ready", "error",
# "waiting_permission") and its message for the player, in Russian.
signal status_changed(state, message)
# Input level, 0.0 to 1.0, while the microphone is open.
signal level_changed(level)
# Input devices, each {"id": int, "name": String}; also once after each
# refresh_devices(), changed or not.
signal devices_changed(devices)
# The worker has ended: 0 for an orderly end, 2 after a failed start-up, -1
# when it could not be started at all, 128 + N when signal N ended it (its
# last lines, a crash report among them, go to push_error); see
# WorkerProcess.exit_code().
signal worker_exited(exit_code)

const WorkerLink := preload("worker_link.gd")
const WorkerProcess := preload("worker_process.gd")

const MODES := ["continuous", "ptt"]
const DEFAULT_DEVICE := -1
# The worker closes the microphone after more than 2 s without a control.
const CONTROL_INTERVAL_MS := 1000
const SHUTDOWN_GRACE_MS := 1000
const EDITOR_WORKER_DIR := "res://addons/voice_worker/bin"
const STILL_RUNNING := "voice_worker_still_running"
# The nodes of a tree that run a worker: one is enough, a second would double every command.
const RUNNING_GROUP := "voice_worker_running"

# The worker program. Empty: `voice-worker` beside the game's executable, or
# in res://addons/voice_worker/bin/ when running from the editor. A relative
# path is taken from the folder of the game's executable. Changing it (or
# `model_path`) while the node is in the tree starts the worker afresh.
export(String, FILE) var worker_path = "" setget set_worker_path
# The speech model folder. Empty: the worker's own default, `models/` beside
# it. A relative path is taken from the worker's folder (in a macOS app
# bundle: "../Resources/models/vosk-model-small-ru-0.22").
export(String, DIR) var model_path = "" setget set_model_path
export var enabled := false setget set_enabled
# "continuous": listen all the time while enabled; "ptt": only while the
# push-to-talk key is held (set_ptt, or the input action `ptt_action`).
export(String, "continuous", "ptt") var mode = "continuous" setget set_mode
# An `id` from `devices`, or DEFAULT_DEVICE for the system's default input.
export var device := DEFAULT_DEVICE setget set_device
# An input action that works the push-to-talk key; empty for none.
export var ptt_action := ""

# What the worker last reported: read-only, the worker sets them.
var state := "" setget _read_only
var message := "" setget _read_only
var level := 0.0 setget _read_only
var devices := [] setget _read_only, get_devices
# Marks each new configuration; only restart() raises it, and never lowers it.
var generation := 0 setget _read_only
# The push-to-talk key is held (the same as set_ptt()).
var ptt := false setget set_ptt

var _link = null
var _worker = null
var _next_control_ms := 0
var _refresh_pending := false
var _replace_pending := false
var _devices_json := ""
var _action_held := false


func _init() -> void:
	# A paused game still has to keep the worker's control watchdog fed.
	pause_mode = PAUSE_MODE_PROCESS


func _enter_tree() -> void:
	_start_worker()


func _exit_tree() -> void:
	_stop_worker()


func _process(_delta: float) -> void:
	if _link == null:
		return
	_follow_ptt_action()
	for datagram in _link.receive():
		_take(datagram)
	if OS.get_ticks_msec() >= _next_control_ms:
		_send_control()
	if _worker != null and _worker.finished():
		_on_worker_ended(false)


func set_enabled(value: bool) -> void:
	if value == enabled:
		return
	enabled = value
	_send_control()


func set_mode(value: String) -> void:
	if not value in MODES:
		push_error("VoiceWorker: mode must be \"continuous\" or \"ptt\", not \"%s\"" % value)
		return
	if value == mode:
		return
	mode = value
	_send_control()


func set_worker_path(value: String) -> void:
	if value == worker_path:
		return
	worker_path = value
	_replace_worker_soon()


func set_model_path(value: String) -> void:
	if value == model_path:
		return
	model_path = value
	_replace_worker_soon()


func get_devices() -> Array:
	return devices.duplicate(true)


func _read_only(_value) -> void:
	push_error("VoiceWorker: state, message, level, devices and generation are read-only: the worker "
			+ "reports them, and restart() raises the generation")


func set_device(value: int) -> void:
	if value < 0:
		value = DEFAULT_DEVICE
	if value == device:
		return
	device = value
	_send_control()


# The push-to-talk key: the worker listens in mode "ptt" while it is held and
# reports what was said before the release.
func set_ptt(pressed: bool) -> void:
	if pressed == ptt:
		return
	ptt = pressed
	_send_control()


# Asks the worker to list the input devices again; devices_changed follows.
func refresh_devices() -> void:
	if _link != null and _link.send({"type": "refresh_devices"}):
		_refresh_pending = true


# Starts afresh: a new generation, so the worker drops the audio and the
# half-heard words of the old one and opens the microphone again (also after
# it failed). A worker that has ended is started again.
func restart() -> void:
	if _worker == null:
		if is_inside_tree():
			_start_worker()
		return
	generation += 1
	_send_control()


func _start_worker() -> void:
	if _worker != null:
		return
	for other in get_tree().get_nodes_in_group(RUNNING_GROUP):
		if other != self:
			_report_failure("another VoiceWorker node (%s) already runs the worker, so %s starts none: "
					% [other.get_path(), get_path()] + "keep one node, an autoload for instance",
					"Распознавание речи уже запущено")
			return
	var program := _worker_program()
	if not File.new().file_exists(program):
		_report_failure("no worker program at %s: set worker_path, or put voice-worker beside the game's "
				% program + "executable or in %s/ (see README.md)" % EDITOR_WORKER_DIR,
				"Не найден модуль распознавания речи: %s" % program)
		return
	_link = WorkerLink.new()
	var error: int = _link.open()
	if error != OK:
		_link = null
		_report_failure("cannot bind a loopback UDP port for the worker (error %d)" % error,
				"Не удалось открыть порт для распознавания речи (ошибка %d)" % error)
		return
	var arguments := ["--client-port", str(_link.port), "--session", _link.session,
			"--parent-pid", str(OS.get_process_id())]
	var model := _model_folder(program)
	if model != "":
		arguments += ["--model", model]
	_worker = WorkerProcess.new()
	error = _worker.start(program, arguments)
	if error != OK:
		_worker = null
		_link.close()
		_link = null
		_report_failure("cannot start the thread that runs %s (error %d)" % [program, error],
				"Не удалось запустить распознавание речи (ошибка %d)" % error)
		return
	add_to_group(RUNNING_GROUP)
	_next_control_ms = 0
	_refresh_pending = false
	set_process(true)


# A new worker_path or model_path: the worker that runs starts afresh with it,
# once for all the settings changed in this frame.
func _replace_worker_soon() -> void:
	if not is_inside_tree() or _replace_pending:
		return
	_replace_pending = true
	call_deferred("_replace_worker")


func _replace_worker() -> void:
	_replace_pending = false
	if not is_inside_tree():
		return
	_stop_worker()
	_start_worker()


func _stop_worker() -> void:
	if _worker == null:
		return
	var shutdown_sent := false
	var deadline := OS.get_ticks_msec() + SHUTDOWN_GRACE_MS
	while not _worker.finished() and OS.get_ticks_msec() < deadline:
		if not shutdown_sent:
			_link.receive()
			shutdown_sent = _link.send({"type": "shutdown"})
		OS.delay_msec(5)
	if _worker.finished():
		_on_worker_ended(true)
		return
	# The worker ends by itself once the game has gone; until its thread
	# returns, the tree keeps the object that the thread runs in.
	var tree := get_tree()
	if tree != null:
		var still_running: Array = tree.get_meta(STILL_RUNNING) if tree.has_meta(STILL_RUNNING) else []
		still_running.append(_worker)
		tree.set_meta(STILL_RUNNING, still_running)
	_worker = null
	_link.close()
	_link = null
	remove_from_group(RUNNING_GROUP)


func _on_worker_ended(asked_to: bool) -> void:
	var code: int = _worker.exit_code()
	var last_line: String = _worker.last_line()
	var last_lines: Array = _worker.last_lines()
	_worker.join()
	_worker = null
	_link.close()
	_link = null
	remove_from_group(RUNNING_GROUP)
	if level != 0.0:
		level = 0.0
		emit_signal("level_changed", level)
	if not asked_to:
		if code > 128:
			# Signal N ended it; a crash leaves its report in the last lines.
			push_error("VoiceWorker: the worker died by signal %d (status %d); its last words:\n%s"
					% [code - 128, code, PoolStringArray(last_lines).join("\n")])
		elif last_line != "":
			push_warning("VoiceWorker: the worker ended with status %d: %s" % [code, last_line])
		# After a failed start-up (status 2) the worker's own error message says more.
		if code != 2 or state != "error":
			_set_status("error", "Распознавание речи остановилось (код %d)" % code)
	emit_signal("worker_exited", code)


# A worker that could not be started: the developer's reason in English now,
# the player's message and worker_exited(-1) once the frame's _ready calls are
# over, where a parent's _ready connection hears them.
func _report_failure(reason: String, player_message: String) -> void:
	push_error("VoiceWorker: " + reason)
	state = "error"
	message = player_message
	call_deferred("_announce_failure")


func _announce_failure() -> void:
	emit_signal("status_changed", state, message)
	emit_signal("worker_exited", -1)


func _send_control() -> void:
	if _link == null:
		return
	var sent: bool = _link.send({
		"type": "control",
		"generation": generation,
		"enabled": enabled,
		"mode": mode,
		"ptt": ptt,
		"device": null if device == DEFAULT_DEVICE else device,
	})
	if sent:
		_next_control_ms = OS.get_ticks_msec() + CONTROL_INTERVAL_MS


func _take(datagram: Dictionary) -> void:
	match datagram.get("type"):
		"status":
			_take_status(datagram)
		"recognition":
			if _is_current(datagram):
				emit_signal("recognition", bool(datagram.get("accepted", false)),
						str(datagram.get("text", "")), str(datagram.get("reason", "")))
		"command":
			if _is_current(datagram):
				emit_signal("command", str(datagram.get("word", "")), int(_number(datagram, "id")),
						_number(datagram, "confidence"), _number(datagram, "latency_ms"),
						_flag(datagram, "confidence_available", true))


# Results of an older generation still on their way belong to a configuration
# that the game has left.
func _is_current(datagram: Dictionary) -> bool:
	return _number(datagram, "generation") >= generation


func _take_status(datagram: Dictionary) -> void:
	_set_status(str(datagram.get("state", "")), str(datagram.get("message", "")))
	var new_level := _number(datagram, "level")
	if new_level != level:
		level = new_level
		emit_signal("level_changed", level)
	var listed = datagram.get("devices")
	if typeof(listed) != TYPE_ARRAY:
		return
	var listed_json := JSON.print(listed)
	if listed_json == _devices_json and not _refresh_pending:
		return
	_devices_json = listed_json
	_refresh_pending = false
	devices = []
	for entry in listed:
		if typeof(entry) == TYPE_DICTIONARY:
			devices.append({"id": int(_number(entry, "id")), "name": str(entry.get("name", ""))})
	emit_signal("devices_changed", devices.duplicate(true))


func _set_status(new_state: String, new_message: String) -> void:
	if new_state == state and new_message == message:
		return
	state = new_state
	message = new_message
	emit_signal("status_changed", state, message)


func _follow_ptt_action() -> void:
	if ptt_action == "" or not InputMap.has_action(ptt_action):
		return
	var held := Input.is_action_pressed(ptt_action)
	if held != _action_held:
		_action_held = held
		set_ptt(held)


func _worker_program() -> String:
	var name := "voice-worker.exe" if OS.get_name() == "Windows" else "voice-worker"
	var beside_game := OS.get_executable_path().get_base_dir().plus_file(name)
	if worker_path != "":
		return _absolute(worker_path, OS.get_executable_path().get_base_dir())
	if File.new().file_exists(beside_game):
		return beside_game
	var in_project := ProjectSettings.globalize_path(EDITOR_WORKER_DIR.plus_file(name))
	if File.new().file_exists(in_project):
		return in_project
	return beside_game


func _model_folder(program: String) -> String:
	if model_path == "":
		return ""
	return _absolute(model_path, program.get_base_dir())


static func _absolute(path: String, base: String) -> String:
	if path.begins_with("res://") or path.begins_with("user://"):
		return ProjectSettings.globalize_path(path)
	if path.is_abs_path():
		return path
	return base.plus_file(path)


static func _flag(datagram: Dictionary, key: String, absent: bool) -> bool:
	var value = datagram.get(key)
	return value if typeof(value) == TYPE_BOOL else absent


static func _number(datagram: Dictionary, key: String) -> float:
	var value = datagram.get(key)
	if typeof(value) == TYPE_REAL or typeof(value) == TYPE_INT:
		return float(value)
	return 0.0
