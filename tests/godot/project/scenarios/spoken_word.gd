# One spell word spoken into the microphone while enabled.
extends "res://scenario.gd"


func run():
	if not yield(start_listening(), "completed"):
		quit()
		return
	var words: Array = speak("fire")
	# Long enough after the word for a second command to show.
	yield(sleep(words.back()["end_ms"] / 1000.0 + 2.0), "completed")
	quit()
