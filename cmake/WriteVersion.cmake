# Writes OUTPUT, a source file that defines voice::program_version(): VERSION
# and the commit that the source folder SOURCE is at, with "+changes" when its
# tracked files differ from that commit, for the crash report. Run at every
# build, it rewrites the file only when the text changes, so an unchanged
# version recompiles nothing.
execute_process(COMMAND git -C "${SOURCE}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(version "${VERSION} (commit unknown)")
else()
  execute_process(COMMAND git -C "${SOURCE}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes ERROR_QUIET)
  if(changes STREQUAL "")
    set(version "${VERSION} (commit ${commit})")
  else()
    set(version "${VERSION} (commit ${commit}+changes)")
  endif()
endif()

set(text "// Written by cmake/WriteVersion.cmake at every build.
#include \"worker/version.h\"

std::string_view voice::program_version() { return \"${version}\"; }
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
