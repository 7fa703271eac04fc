# Entry point of a headless test run: plays the scenario that VOICE_TEST_SCENARIO
# names. The test copies these files into a copy of clients/godot/demo/, so the
# scenarios can open the demo's scene as well.
extends SceneTree


func _init() -> void:
	# Headless Godot would otherwise spin as fast as it can.
	Engine.target_fps = 100
	var name := OS.get_environment("VOICE_TEST_SCENARIO")
	var script = load("res://scenarios/%s.gd" % name)
	if script == null:
		printerr("no scenario named \"%s\"" % name)
		quit(3)
		return
	root.call_deferred("add_child", script.new())
