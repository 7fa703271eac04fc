# Push-to-talk through an input action: press, two words, release just after
# the second word ends, before silence could end the recognizer's segment.
extends "res://scenario.gd"

const ACTION := "voice_talk"


func configure(node) -> void:
	InputMap.add_action(ACTION)
	node.mode = "ptt"
	node.ptt_action = ACTION
	node.enabled = true


func run():
	if not yield(wait_state("disabled", 10.0, "Удерживайте клавишу речи"), "completed"):
		quit()
		return
	mark("press")
	Input.action_press(ACTION)
	if not yield(wait_state("ready", 5.0), "completed"):
		quit()
		return
	var words: Array = speak("water_lightning")
	var spoken_at := OS.get_ticks_msec()
	var release_at: int = spoken_at + int(words.back()["end_ms"]) + 120
	while OS.get_ticks_msec() < release_at:
		yield(get_tree(), "idle_frame")
	Input.action_release(ACTION)
	mark("release")
	yield(wait_state("disabled", 3.0, "Удерживайте клавишу речи"), "completed")
	yield(sleep(1.5), "completed")
	quit()
