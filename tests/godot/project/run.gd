# Entry point of a headless test run: plays the scenario that VOICE_TEST_SCENARIO names.
extends SceneTree


func _init() -> void:
	var name := OS.get_environment("VOICE_TEST_SCENARIO")
	var script = load("res://scenarios/%s.gd" % name)
	if script == null:
		printerr("no scenario named \"%s\"" % name)
		quit(3)
		return
	root.call_deferred("add_child", script.new())
