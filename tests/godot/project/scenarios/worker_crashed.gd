# The worker crashes once it listens (a test build's --test-fault): the node
# reports the exit by signal, and its push_error carries the crash report.
extends "res://scenario.gd"


func configure(node) -> void:
	node.worker_path = settings["crashing_worker"]


func run():
	if not yield(wait_state("disabled", 10.0), "completed"):
		quit()
		return
	mark("enable")
	voice.enabled = true
	yield(wait_signal("worker_exited", 10.0), "completed")
	quit()
