# Start-up, enabling, the device list and its refresh, choosing devices (a
# missing one too), a paused tree, disabling and quitting. The worker is found
# in res://addons/voice_worker/bin/, where the test put it.
extends "res://scenario.gd"


func configure(node) -> void:
	node.worker_path = ""


func run():
	if not yield(wait_state("disabled", 10.0), "completed"):
		quit()
		return
	voice.enabled = true
	mark("enable")
	yield(wait_state("ready", 5.0), "completed")

	mark("refresh")
	voice.refresh_devices()
	yield(wait_signal("devices_changed", 3.0), "completed")

	var chosen := -1
	for entry in voice.devices:
		if entry["name"] == "pulse":
			chosen = entry["id"]
	mark("choose pulse")
	voice.device = chosen
	yield(wait_state("opening", 3.0), "completed")
	yield(wait_state("ready", 5.0), "completed")

	mark("choose missing")
	voice.device = 999
	yield(wait_state("error", 5.0), "completed")
	mark("choose default")
	voice.device = voice.DEFAULT_DEVICE
	yield(wait_state("ready", 5.0), "completed")

	mark("pause")
	get_tree().paused = true
	yield(sleep(3.0), "completed")
	get_tree().paused = false
	mark("unpause")

	voice.enabled = false
	mark("disable")
	yield(wait_state("disabled", 3.0), "completed")
	quit()
