# restart() just before the first word ends: too late for the rest of that
# word to be heard as a word of its own, too early for it to have been
# accepted; only audio carried over into the new generation could complete it.
# The second word comes after the microphone has opened again.
extends "res://scenario.gd"


func run():
	if not yield(start_listening(), "completed"):
		quit()
		return
	var words: Array = speak("lightning_water")
	var spoken_at := OS.get_ticks_msec()
	var cut_at: int = spoken_at + int(words[0]["end_ms"]) - 50
	while OS.get_ticks_msec() < cut_at:
		yield(get_tree(), "idle_frame")
	voice.restart()
	mark("restart")
	var over_at: int = spoken_at + int(words.back()["end_ms"]) + 1500
	while OS.get_ticks_msec() < over_at:
		yield(get_tree(), "idle_frame")
	quit()
