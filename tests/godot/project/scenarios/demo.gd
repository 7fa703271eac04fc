# The demo's scene as a player would use it: its switch enables voice
# commands, a spoken spell word lights that spell's label, and every text it
# shows (Russian almost all) can be read: each character has a glyph of
# non-zero width in the font that draws it. The demo finds the worker in
# res://addons/voice_worker/bin/, where the test put it.
extends "res://scenario.gd"

var demo


func build_game() -> Node:
	demo = load("res://main.tscn").instance()
	voice = demo.get_node("VoiceWorker")
	voice.model_path = settings["model"]
	# The demo connects in its own _ready; the log's connections come first.
	watch(voice)
	return demo


func run():
	if not yield(wait_state("disabled", 10.0), "completed"):
		quit()
		return
	mark("switch on")
	demo.enabled_switch.pressed = true
	if not yield(wait_state("ready", 5.0), "completed"):
		quit()
		return
	var words: Array = speak("fire")
	# The label glows for a second from the command on, so it is looked at
	# shortly after the command, not at a time that the command may outrun.
	yield(wait_signal("command", words.back()["end_ms"] / 1000.0 + 3.0), "completed")
	yield(sleep(0.2), "completed")
	mark("shown: " + demo.state_label.text + " | " + demo.message_label.text)
	for word in demo.SPELLS:
		if demo.glow[word] > 0.0:
			mark("lit: " + word)
	mark_unreadable_texts(demo)
	quit()


# Marks each shown text that has a character the control's font cannot draw,
# then how many texts were looked at.
func mark_unreadable_texts(root: Node) -> void:
	var checked := 0
	var controls := [root]
	while not controls.empty():
		var control = controls.pop_back()
		controls += control.get_children()
		if not control is Control or not control.is_visible_in_tree():
			continue
		var font: Font = control.get_font("font")
		for text in shown_texts(control):
			checked += 1
			for i in range(text.length()):
				if font.get_char_size(text.ord_at(i)).x <= 0.0:
					mark("unreadable: %s \"%s\"" % [control.get_class(), text])
					break
	mark("texts checked: %d" % checked)


static func shown_texts(control: Control) -> Array:
	var texts := []
	if control is Label or control is Button:
		texts.append(control.text)
	if control is OptionButton:
		for i in range(control.get_item_count()):
			texts.append(control.get_item_text(i))
	var shown := []
	for text in texts:
		if text != "":
			shown.append(text)
	return shown
