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
	# The player may start late on a busy machine: the cut is timed from when
	# the worker's level first shows the word (a heartbeat, 0.1 s, after it
	# began at most), so it falls 50 to 150 ms before the word's end.
	var give_up_at := OS.get_ticks_msec() + 3000
	while voice.level < 0.05 and OS.get_ticks_msec() < give_up_at:
		yield(get_tree(), "idle_frame")
	var heard_at := OS.get_ticks_msec()
	mark("heard")
	var cut_at: int = heard_at + int(words[0]["end_ms"]) - int(words[0]["start_ms"]) - 150
	while OS.get_ticks_msec() < cut_at:
		yield(get_tree(), "idle_frame")
	voice.restart()
	mark("restart")
	var over_at: int = heard_at + int(words.back()["end_ms"]) - int(words[0]["start_ms"]) + 1500
	while OS.get_ticks_msec() < over_at:
		yield(get_tree(), "idle_frame")
	quit()
