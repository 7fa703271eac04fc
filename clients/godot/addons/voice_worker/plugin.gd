# The editor plugin adds nothing to the game: VoiceWorker is a class of its own
# (voice_worker.gd). Enabled, it says when runs from the editor would find no
# worker program, before the first run does.
tool
extends EditorPlugin

const BIN := "res://addons/voice_worker/bin"


func _enter_tree() -> void:
	var name := "voice-worker.exe" if OS.get_name() == "Windows" else "voice-worker"
	if not File.new().file_exists(BIN.plus_file(name)):
		push_warning("VoiceWorker: no %s in %s/, where runs from the editor look for the worker; "
				% [name, BIN] + "install it there as addons/voice_worker/README.md says")
