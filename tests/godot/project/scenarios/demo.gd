# The demo's scene as a player would use it: its switch enables voice
# commands, a spoken spell word lights that spell's label. The demo finds the
# worker in res://addons/voice_worker/bin/, where the test put it.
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
	quit()
