# The game's main thread stalls for 2.6 s (a long load, say): the node sends
# nothing meanwhile, so the worker's watchdog closes the microphone; once the
# game runs again the node's next control opens it again.
extends "res://scenario.gd"


func run():
	if not yield(start_listening(), "completed"):
		quit()
		return
	yield(sleep(1.2), "completed")
	mark("stall")
	OS.delay_msec(2600)
	mark("resume")
	yield(wait_state("ready", 5.0), "completed")
	quit()
