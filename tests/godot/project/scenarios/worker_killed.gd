# The worker dies while listening (the test kills it); restart() then starts a
# new one, which the node enables again.
extends "res://scenario.gd"


func run():
	if not yield(start_listening(), "completed"):
		quit()
		return
	mark("listening")
	if not yield(wait_signal("worker_exited", 10.0), "completed"):
		quit()
		return
	mark("restart")
	voice.restart()
	yield(wait_state("ready", 10.0), "completed")
	quit()
