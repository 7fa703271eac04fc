# The worker cannot load its model: it reports the failure, then ends.
extends "res://scenario.gd"


func configure(node) -> void:
	node.model_path = settings["data"].plus_file("no-such-model")


func run():
	yield(wait_signal("worker_exited", 10.0), "completed")
	yield(sleep(0.3), "completed")
	quit()
