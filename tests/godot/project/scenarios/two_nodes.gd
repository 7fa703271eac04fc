# The spoken word with two VoiceWorker nodes in one game, as an autoload and a
# scene node by accident: the second runs no worker of its own, so the word is
# one command, not two.
extends "res://scenarios/spoken_word.gd"

var second


func build_game() -> Node:
	var game := .build_game()
	second = new_node()
	game.add_child(second)
	return game


func game_ready() -> void:
	watch(voice)
	watch(second, "second ")
