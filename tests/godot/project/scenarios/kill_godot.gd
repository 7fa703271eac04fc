# Listens until the test kills Godot outright.
extends "res://scenario.gd"


func run():
	if not yield(wait_state("disabled", 10.0), "completed"):
		quit()
		return
	voice.enabled = true
	if not yield(wait_state("ready", 5.0), "completed"):
		quit()
		return
	mark("listening")
	yield(sleep(60.0), "completed")
	quit()
