# The node's properties act as Godot properties: writing `ptt` tells the worker
# at once, what the worker reports cannot be overwritten, and a new
# `model_path` starts the worker afresh with it.
extends "res://scenario.gd"


func configure(node) -> void:
	node.mode = "ptt"
	node.enabled = true


func run():
	if not yield(wait_state("disabled", 10.0, "Удерживайте клавишу речи"), "completed"):
		quit()
		return
	# With the node's own processing off, only the property's setter can have
	# told the worker: the frame that processes again finds its answer waiting.
	voice.set_process(false)
	mark("ptt written")
	voice.ptt = true
	yield(sleep(1.5), "completed")
	voice.set_process(true)
	mark("processing again")
	yield(wait_state("ready", 5.0), "completed")

	mark("reports written")
	var kept := [voice.state, voice.message, voice.level, voice.devices, voice.generation]
	voice.state = "written"
	voice.message = "written"
	voice.level = 0.5
	voice.devices = []
	voice.generation = 7
	voice.devices.append({"id": 99, "name": "written"})
	var names := ["state", "message", "level", "devices", "generation"]
	var now := [voice.state, voice.message, voice.level, voice.devices, voice.generation]
	for i in range(names.size()):
		if str(now[i]) != str(kept[i]):
			mark("overwritten: " + names[i])

	mark("new model_path")
	voice.model_path = settings["data"].plus_file("no-such-model")
	yield(wait_state("error", 10.0), "completed")
	yield(wait_signal("worker_exited", 10.0), "completed")
	quit()
