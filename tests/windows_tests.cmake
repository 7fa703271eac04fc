# The same test sources as the Linux build, compiled as Windows programs and
# run by ctest under Wine (the toolchain's emulator).
include(GoogleTest)
function(add_windows_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(${name}_tests ${ARG_SOURCES} ${VOICE_WORKER_MANIFEST})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/${name})
  target_compile_definitions(${name}_tests PRIVATE
    VOICE_WORKER_BUILD_DIR="${CMAKE_BINARY_DIR}" VOICE_WORKER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One run of the whole program: every start under Wine costs seconds.
  add_test(NAME Windows.${name}_tests COMMAND ${name}_tests)
  set_tests_properties(Windows.${name}_tests PROPERTIES LABELS "windows;${name}" TIMEOUT 300)
endfunction()

add_windows_tests(common SOURCES common/json_writer_test.cpp LIBS common)
add_windows_tests(worker LIBS worker SOURCES
  worker/datagram_test.cpp worker/device_catalog_test.cpp worker/udp_socket_test.cpp)

add_executable(owner-stand-in support/windows/owner_stand_in.cpp)

# The live worker under Wine, driven by the Linux build's test programs (the
# same cases as on Linux): they start voice-worker.exe of this build through
# scripts/wine, with owner-stand-in.exe as its owner, and capture from the
# private PulseAudio microphone through Wine's PulseAudio driver.
set(VOICE_WORKER_LINUX_BUILD "" CACHE PATH "The Linux build whose test programs drive the Windows worker under Wine")
function(add_wine_live_tests program)
  cmake_parse_arguments(ARG "" "" "CASES;REALTIME_CASES" ${ARGN})
  foreach(case ${ARG_CASES} ${ARG_REALTIME_CASES})
    add_test(NAME Wine.${case} COMMAND ${VOICE_WORKER_LINUX_BUILD}/${program} --gtest_filter=${case})
    set_tests_properties(Wine.${case} PROPERTIES LABELS "windows;wine-live" TIMEOUT 300
      ENVIRONMENT "VOICE_WORKER_WINDOWS_BUILD=${CMAKE_BINARY_DIR};VOICE_WORKER_WINE=${CMAKE_SOURCE_DIR}/scripts/wine")
  endforeach()
  foreach(case ${ARG_REALTIME_CASES})
    set_tests_properties(Wine.${case} PROPERTIES RESOURCE_LOCK realtime_audio)
  endforeach()
endfunction()
if(VOICE_WORKER_LINUX_BUILD)
  add_wine_live_tests(worker_tests
    CASES LiveWorker.ReportsItsStartUpInOrder LiveWorker.StartsOnAModelUnderACyrillicPathWithSpaces
          LiveWorker.PushToTalkMessages LiveWorker.ShutdownFinishesThePassAndExits LiveWorker.EndsWithItsOwner
          Diagnostic.* VoiceWorkerCli.ListDevicesPrintsOneJsonArrayLine
    REALTIME_CASES LiveCapture.SpokenSpellWordsBecomeCommandsInOrderExactlyOnce
                   LiveCapture.ReleasingPushToTalkFlushesTheTail)
endif()
