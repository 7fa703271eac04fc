# Dependencies of the Windows cross build (cmake/mingw-w64.cmake), all from
# Debian: the MinGW-w64 toolchain, header-only nlohmann-json and CLI11, and
# GoogleTest from the googletest package, plus PortAudio, libsndfile and the
# WebRTC voice activity detector built here from Debian's source packages,
# which scripts/cross-windows unpacks into VOICE_WORKER_WINDOWS_SOURCES.
# libvosk.dll comes from the same npm package as the Linux library.
set(VOICE_WORKER_WINDOWS_SOURCES "" CACHE PATH "Unpacked Debian source packages for the Windows build")
if(NOT IS_DIRECTORY "${VOICE_WORKER_WINDOWS_SOURCES}")
  message(FATAL_ERROR "No Windows dependency sources at '${VOICE_WORKER_WINDOWS_SOURCES}'; run scripts/cross-windows")
endif()
set(windows_sources ${VOICE_WORKER_WINDOWS_SOURCES})

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Header-only libraries: only their own folders, never the host's whole /usr/include.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir nlohmann CLI)
  file(MAKE_DIRECTORY ${host_headers})
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
add_library(CLI11 INTERFACE)
target_include_directories(CLI11 SYSTEM INTERFACE ${host_headers})
add_library(CLI11::CLI11 ALIAS CLI11)

set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main gmock gmock_main)
  get_target_property(include_dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${include_dirs}")
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()

# PortAudio (Debian's portaudio19) with the WASAPI and MME host APIs. Its own
# CMake build turns WASAPI off for MinGW; MinGW-w64's headers have what it needs.
# Our table of host APIs (cmake/windows/pa_win_hostapis.c) lets MME work where WASAPI cannot start.
set(pa ${windows_sources}/portaudio19)
file(GLOB pa_common ${pa}/src/common/*.c)
add_library(portaudio_windows STATIC ${pa_common}
  ${pa}/src/os/win/pa_win_coinitialize.c ${CMAKE_SOURCE_DIR}/cmake/windows/pa_win_hostapis.c ${pa}/src/os/win/pa_win_util.c
  ${pa}/src/os/win/pa_win_waveformat.c ${pa}/src/os/win/pa_x86_plain_converters.c
  ${pa}/src/hostapi/wmme/pa_win_wmme.c ${pa}/src/hostapi/wasapi/pa_win_wasapi.c)
target_include_directories(portaudio_windows PUBLIC ${pa}/include PRIVATE ${pa}/src/common ${pa}/src/os/win)
target_compile_definitions(portaudio_windows PRIVATE PA_USE_WMME=1 PA_USE_WASAPI=1 PA_USE_DS=0 PA_USE_WDMKS=0
                           PA_USE_ASIO=0 PA_USE_SKELETON=0 UNICODE _UNICODE)
target_compile_options(portaudio_windows PRIVATE -w)
set_source_files_properties(${pa}/src/hostapi/wasapi/pa_win_wasapi.c PROPERTIES
  COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/cmake/windows/pa_wasapi_mingw.h")
target_link_libraries(portaudio_windows PUBLIC winmm ole32 uuid avrt)
add_library(PkgConfig::PORTAUDIO ALIAS portaudio_windows)

# libsndfile (Debian's libsndfile), WAV and the other built-in formats only.
set(BUILD_PROGRAMS OFF CACHE BOOL "" FORCE)
set(BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(BUILD_TESTING OFF CACHE BOOL "" FORCE)
set(ENABLE_EXTERNAL_LIBS OFF CACHE BOOL "" FORCE)
set(ENABLE_MPEG OFF CACHE BOOL "" FORCE)
set(ENABLE_CPACK OFF CACHE BOOL "" FORCE)
set(ENABLE_PACKAGE_CONFIG OFF CACHE BOOL "" FORCE)
set(INSTALL_PKGCONFIG_MODULE OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
add_subdirectory(${windows_sources}/libsndfile ${CMAKE_BINARY_DIR}/libsndfile EXCLUDE_FROM_ALL)
add_library(PkgConfig::SNDFILE ALIAS sndfile)

# The WebRTC voice activity detector and the few signal-processing routines it
# calls, from the WebRTC tree in Debian's libtgowt source package: the same
# detector that libfvad wraps and Debian's webrtc-audio-processing exports.
set(webrtc ${windows_sources}/libtgowt/src)
set(spl ${webrtc}/common_audio/signal_processing)
add_library(webrtc_vad STATIC
  ${webrtc}/common_audio/vad/webrtc_vad.c ${webrtc}/common_audio/vad/vad_core.c
  ${webrtc}/common_audio/vad/vad_filterbank.c ${webrtc}/common_audio/vad/vad_gmm.c ${webrtc}/common_audio/vad/vad_sp.c
  ${spl}/division_operations.c ${spl}/energy.c ${spl}/get_scaling_square.c ${spl}/resample_48khz.c
  ${spl}/resample_by_2_internal.c ${spl}/resample_fractional.c ${spl}/spl_inl.c)
target_include_directories(webrtc_vad PRIVATE ${webrtc})
target_compile_definitions(webrtc_vad PRIVATE NDEBUG WEBRTC_WIN)
target_compile_options(webrtc_vad PRIVATE -w)
add_library(vad_backend INTERFACE)
target_link_libraries(vad_backend INTERFACE webrtc_vad)

# libvosk.dll and the MinGW runtime it was built with, from the npm package;
# ld links against the DLL itself. The worker links its own runtime statically,
# so the two runtimes never meet by name.
set(VOSK_DIR ${CMAKE_SOURCE_DIR}/third_party/vosk CACHE PATH "Folder holding lib/libvosk")
set(VOSK_WINDOWS_DIR ${VOSK_DIR}/lib/win-x86_64)
set(VOSK_LIBRARY ${VOSK_WINDOWS_DIR}/libvosk.dll)
if(NOT EXISTS ${VOSK_LIBRARY})
  message(FATAL_ERROR "libvosk.dll not found at ${VOSK_LIBRARY}; run scripts/cross-windows")
endif()
file(GLOB VOSK_RUNTIME_DLLS ${VOSK_WINDOWS_DIR}/*.dll)
add_library(vosk SHARED IMPORTED)
set_target_properties(vosk PROPERTIES IMPORTED_LOCATION ${VOSK_LIBRARY} IMPORTED_IMPLIB ${VOSK_LIBRARY})
# Beside the programs, where Windows looks for them first.
foreach(dll ${VOSK_RUNTIME_DLLS})
  get_filename_component(name ${dll} NAME)
  configure_file(${dll} ${CMAKE_BINARY_DIR}/${name} COPYONLY)
endforeach()

add_link_options(-static)
