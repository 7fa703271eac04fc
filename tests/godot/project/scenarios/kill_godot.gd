# Listens until the test kills Godot outright.
extends "res://scenario.gd"


func run():
	if not yield(start_listening(), "completed"):
		quit()
		return
	mark("listening")
	yield(sleep(60.0), "completed")
	quit()
