# Runs the worker program on a thread of its own. OS.execute blocks that thread
# until the worker ends, so the game learns at once that it ended and with
# which status, and the main thread never waits for the worker.
#
# Keep a reference to this object until finished() is true: the thread runs
# one of its methods.
extends Reference

# How the worker ended, printed by the shell that starts it.
const EXIT_MARK := "voice-worker-exit:"
# The first line of the report that a crashed worker writes.
const CRASH_REPORT_BEGIN := "--- voice-worker crash report ---"
const LAST_LINES := 5

var _thread := Thread.new()
var _mutex := Mutex.new()
var _finished := false
var _exit_code := -1
var _last_line := ""
var _last_lines := []


# OK when the thread started; the worker's own failures arrive as its exit.
func start(program: String, arguments: Array) -> int:
	return _thread.start(self, "_run", [program, arguments])


func finished() -> bool:
	_mutex.lock()
	var done := _finished
	_mutex.unlock()
	return done


# The worker's exit status: 0 for an orderly end, 2 for a failed start-up,
# 126 or 127 when the program could not be run, 128 + N when signal N ended it.
func exit_code() -> int:
	_mutex.lock()
	var code := _exit_code
	_mutex.unlock()
	return code


# The last line that the worker wrote before it ended: a failure's text.
func last_line() -> String:
	_mutex.lock()
	var line := _last_line
	_mutex.unlock()
	return line


# The worker's last lines before it ended: its crash report whole when it left
# one, otherwise the last few.
func last_lines() -> Array:
	_mutex.lock()
	var lines := _last_lines.duplicate()
	_mutex.unlock()
	return lines


# Waits up to `timeout_ms` for the worker to end; true when it has.
func wait(timeout_ms: int) -> bool:
	var deadline := OS.get_ticks_msec() + timeout_ms
	while not finished() and OS.get_ticks_msec() < deadline:
		OS.delay_msec(5)
	return finished()


# Ends the thread once the worker has ended.
func join() -> void:
	if finished() and _thread.is_active():
		_thread.wait_to_finish()


func _run(job: Array) -> void:
	var output := []
	var code := 0
	if OS.get_name() == "Windows":
		code = OS.execute(job[0], PoolStringArray(job[1]), true, output, true)
	else:
		# OS.execute reports a worker that a signal ended as status 0; the shell
		# in between prints the status that it saw, 128 + N for signal N.
		var argv := ["-c", _quoted("\"$0\" \"$@\"; echo \"" + EXIT_MARK + "$?\""), _quoted(job[0])]
		for argument in job[1]:
			argv.append(_quoted(argument))
		code = OS.execute("/bin/sh", PoolStringArray(argv), true, output, true)
	var lines := []
	for line in String(output[0] if output.size() > 0 else "").split("\n", false):
		# The mark may follow the worker's last words on the same line.
		var mark: int = line.find(EXIT_MARK)
		if mark != -1:
			code = int(line.substr(mark + EXIT_MARK.length(), line.length()))
			line = line.substr(0, mark)
		if line.strip_edges() != "":
			lines.append(line.strip_edges())
	var report: int = lines.find_last(CRASH_REPORT_BEGIN)
	var first: int = report if report != -1 else int(max(0, lines.size() - LAST_LINES))
	_mutex.lock()
	_exit_code = code
	_last_line = lines[lines.size() - 1] if lines.size() > 0 else ""
	_last_lines = lines.slice(first, lines.size() - 1) if lines.size() > 0 else []
	_finished = true
	_mutex.unlock()


# OS.execute hands its arguments to /bin/sh inside double quotes; these four
# characters would still mean something to the shell there.
static func _quoted(argument: String) -> String:
	return argument.replace("\\", "\\\\").replace("\"", "\\\"").replace("$", "\\$").replace("`", "\\`")
