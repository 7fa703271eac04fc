find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CLI11 REQUIRED)
if(VOICE_WORKER_LIBCXX)
  # The packaged GoogleTest libraries are built against libstdc++; build it from
  # the sources that Debian's googletest package ships (Homebrew: brew --prefix googletest).
  set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for libc++")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main gmock gmock_main)
    # Its headers count as a system library's: their warnings are not ours.
    get_target_property(include_dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${include_dirs}")
  endforeach()
else()
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)

# Voice activity: libfvad where it exists (macOS, Homebrew), else the same WebRTC detector
# as exported by Debian's webrtc-audio-processing.
pkg_check_modules(FVAD IMPORTED_TARGET libfvad)
if(FVAD_FOUND)
  add_library(vad_backend INTERFACE)
  target_link_libraries(vad_backend INTERFACE PkgConfig::FVAD)
  target_compile_definitions(vad_backend INTERFACE VOICE_WORKER_HAVE_FVAD=1)
else()
  pkg_check_modules(WEBRTC_AP REQUIRED IMPORTED_TARGET webrtc-audio-processing)
  add_library(vad_backend INTERFACE)
  target_link_libraries(vad_backend INTERFACE PkgConfig::WEBRTC_AP)
endif()

# libvosk comes prebuilt from the npm package (scripts/setup); we declare its C API ourselves.
set(VOSK_DIR ${CMAKE_SOURCE_DIR}/third_party/vosk CACHE PATH "Folder holding lib/libvosk")
if(APPLE)
  set(VOSK_LIBRARY ${VOSK_DIR}/lib/libvosk.dylib)
else()
  set(VOSK_LIBRARY ${VOSK_DIR}/lib/libvosk.so)
endif()
if(NOT EXISTS ${VOSK_LIBRARY})
  message(FATAL_ERROR "libvosk not found at ${VOSK_LIBRARY}; run scripts/setup")
endif()
add_library(vosk SHARED IMPORTED)
set_target_properties(vosk PROPERTIES IMPORTED_LOCATION ${VOSK_LIBRARY} IMPORTED_NO_SONAME TRUE)
set(CMAKE_BUILD_RPATH ${VOSK_DIR}/lib)
