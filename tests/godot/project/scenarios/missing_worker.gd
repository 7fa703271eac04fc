# The worker program is not where the node was told to look. The game hears of
# it as a game's _ready connection would (see Game in scenario.gd).
extends "res://scenario.gd"


func configure(node) -> void:
	node.worker_path = settings["data"].plus_file("no-such-worker")
	node.enabled = true


func run():
	yield(sleep(0.5), "completed")
	mark("still running")
	quit()
