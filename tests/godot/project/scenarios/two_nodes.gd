# Two VoiceWorker nodes in one game, as an autoload and a scene node by
# accident: the second runs no worker of its own, so a spoken word is one
# command, not two.
extends "res://scenario.gd"

var second


func build_game() -> Node:
	var game := .build_game()
	second = new_node()
	game.add_child(second)
	return game


func game_ready() -> void:
	watch(voice)
	watch(second, "second ")


func run():
	if not yield(start_listening(), "completed"):
		quit()
		return
	var words: Array = speak("fire")
	yield(sleep(words.back()["end_ms"] / 1000.0 + 2.0), "completed")
	quit()
