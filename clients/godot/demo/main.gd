# The demo's one screen: the worker's state and message, the input level, a
# device picker with refresh, enable and mode switches, a push-to-talk button
# (and the V key), and the eight spells, each lighting up when its command
# arrives. The scene's theme (theme.tres) sets DejaVu Sans: Godot 3's own font
# has no Cyrillic letters, and every text here is Russian.
extends Control

const SPELLS := ["огонь", "вода", "воздух", "волна", "молния", "ураган", "фаербол", "электро"]
const LIT := Color(1.0, 0.85, 0.3)
const UNLIT := Color(0.45, 0.45, 0.5)
const GLOW_SECONDS := 1.0
const SPELL_FONT_SIZE := 28

onready var voice = $VoiceWorker

var state_label := Label.new()
var message_label := Label.new()
var heard_label := Label.new()
var level_bar := ProgressBar.new()
var device_picker := OptionButton.new()
var refresh_button := Button.new()
var enabled_switch := CheckButton.new()
var mode_picker := OptionButton.new()
var talk_button := Button.new()
var device_ids := []
var spell_labels := {}
var glow := {}


func _ready() -> void:
	_build()
	voice.connect("status_changed", self, "_on_status_changed")
	voice.connect("level_changed", self, "_on_level_changed")
	voice.connect("devices_changed", self, "_on_devices_changed")
	voice.connect("recognition", self, "_on_recognition")
	voice.connect("command", self, "_on_command")
	voice.connect("worker_exited", self, "_on_worker_exited")
	_on_status_changed(voice.state, voice.message)


func _process(delta: float) -> void:
	for word in glow.keys():
		glow[word] = max(0.0, glow[word] - delta / GLOW_SECONDS)
		spell_labels[word].modulate = UNLIT.linear_interpolate(LIT, glow[word])


func _on_status_changed(state: String, message: String) -> void:
	state_label.text = "Состояние: " + (state if state != "" else "запуск")
	message_label.text = message


func _on_level_changed(level: float) -> void:
	level_bar.value = level


func _on_devices_changed(devices: Array) -> void:
	device_picker.clear()
	device_ids = [voice.DEFAULT_DEVICE]
	device_picker.add_item("Системный микрофон")
	for entry in devices:
		device_ids.append(entry["id"])
		device_picker.add_item(entry["name"])
	device_picker.select(max(0, device_ids.find(voice.device)))


func _on_recognition(accepted: bool, text: String, reason: String) -> void:
	heard_label.text = "Услышано: " + text + ("" if accepted else " — " + reason)


func _on_command(word: String, _id: int, _confidence: float, _latency_ms: float,
		_confidence_available: bool) -> void:
	if glow.has(word):
		glow[word] = 1.0


func _on_worker_exited(exit_code: int) -> void:
	heard_label.text = "Распознавание завершилось (код %d); «Перезапуск» запустит его снова" % exit_code


func _on_device_selected(index: int) -> void:
	voice.device = device_ids[index]


func _on_mode_selected(index: int) -> void:
	voice.mode = voice.MODES[index]
	talk_button.disabled = voice.mode != "ptt"


func _build() -> void:
	var column := VBoxContainer.new()
	column.set_anchors_and_margins_preset(Control.PRESET_WIDE, Control.PRESET_MODE_MINSIZE, 16)
	add_child(column)
	column.add_child(state_label)
	column.add_child(message_label)
	level_bar.max_value = 1.0
	level_bar.step = 0.001
	level_bar.rect_min_size = Vector2(0, 16)
	column.add_child(level_bar)

	var devices_row := HBoxContainer.new()
	column.add_child(devices_row)
	device_picker.size_flags_horizontal = SIZE_EXPAND_FILL
	device_picker.connect("item_selected", self, "_on_device_selected")
	devices_row.add_child(device_picker)
	refresh_button.text = "Обновить"
	refresh_button.connect("pressed", voice, "refresh_devices")
	devices_row.add_child(refresh_button)

	var controls := HBoxContainer.new()
	column.add_child(controls)
	enabled_switch.text = "Голосовые команды"
	enabled_switch.connect("toggled", self, "_on_enabled_toggled")
	controls.add_child(enabled_switch)
	mode_picker.add_item("Всё время")
	mode_picker.add_item("По клавише")
	mode_picker.connect("item_selected", self, "_on_mode_selected")
	controls.add_child(mode_picker)
	talk_button.text = "Говорить (V)"
	talk_button.disabled = true
	talk_button.connect("button_down", voice, "set_ptt", [true])
	talk_button.connect("button_up", voice, "set_ptt", [false])
	controls.add_child(talk_button)
	var restart_button := Button.new()
	restart_button.text = "Перезапуск"
	restart_button.connect("pressed", voice, "restart")
	controls.add_child(restart_button)

	var spells := GridContainer.new()
	spells.columns = 4
	column.add_child(spells)
	var spell_font := DynamicFont.new()
	spell_font.font_data = theme.default_font.font_data
	spell_font.size = SPELL_FONT_SIZE
	for word in SPELLS:
		var label := Label.new()
		label.text = word
		label.add_font_override("font", spell_font)
		label.rect_min_size = Vector2(150, 48)
		label.align = Label.ALIGN_CENTER
		label.valign = Label.VALIGN_CENTER
		label.modulate = UNLIT
		spells.add_child(label)
		spell_labels[word] = label
		glow[word] = 0.0
	column.add_child(heard_label)


func _on_enabled_toggled(on: bool) -> void:
	voice.enabled = on
