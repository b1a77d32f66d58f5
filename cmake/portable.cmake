# Which system's forms of the OS-facing code are compiled. Included after the source lists are globbed, so that
# it can pick between the files that hold one facility's forms.
#
# A facility that Linux serves with a call of its own (a pidfd for a child's end, a pipe or socket made
# close-on-exec in the same call, MSG_NOSIGNAL, close_range) has its POSIX form beside it, in the same folder: in
# a file pair `<name>_linux.cpp` / `<name>_portable.cpp`, of which the build compiles one, or in a branch on
# HALVANE_PORTABLE_POSIX inside one file. HALVANE_PORTABLE_POSIX=ON compiles the POSIX forms on Linux too, so
# that the paths another POSIX system (macOS) takes are built and tested here; scripts/test-portable does that.
#
# Windows has forms of its own: `<name>_windows.cpp` beside `<name>_posix.cpp` (or beside the `_linux`/`_portable`
# pair), of which a Windows build compiles the first and every other system the rest. A file named `posix.cpp` is
# POSIX as a whole, and platform/windows_native.cpp holds the Windows platform's real system calls (the rest of
# that platform, windows.cpp, is plain logic that every build compiles and tests).
option(HALVANE_PORTABLE_POSIX "Compile the portable POSIX forms of the OS-facing code on Linux too" OFF)

if(WIN32)
  set(halvane_unused_form "_(linux|portable|posix)\\.cpp$|/posix\\.cpp$")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT HALVANE_PORTABLE_POSIX)
  set(halvane_unused_form "_(portable|windows)\\.cpp$|/platform/windows_native\\.cpp$")
else()
  set(halvane_unused_form "_(linux|windows)\\.cpp$|/platform/windows_native\\.cpp$")
endif()
list(FILTER HALVANE_SHARED_SOURCES EXCLUDE REGEX "${halvane_unused_form}")
list(FILTER HALVANE_HUB_SOURCES EXCLUDE REGEX "${halvane_unused_form}")

# The define reaches only the sources that test it, so that every other object of the portable build is the one
# the Linux build makes, and the test run's compiler cache (HALVANE_CCACHE_DIR) hands it over instead of
# compiling it again. A source that names the define is found when the build is configured, and editing any of
# the OS-facing sources configures it again; a header cannot name it, since its includers would then differ.
if(HALVANE_PORTABLE_POSIX)
  file(GLOB_RECURSE halvane_os_facing CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*/platform/*.cpp ${PROJECT_SOURCE_DIR}/src/*/platform/*.h
    ${PROJECT_SOURCE_DIR}/src/*/fs/*.cpp ${PROJECT_SOURCE_DIR}/src/*/fs/*.h
    ${PROJECT_SOURCE_DIR}/src/*/process/*.cpp ${PROJECT_SOURCE_DIR}/src/*/process/*.h
    ${PROJECT_SOURCE_DIR}/src/*/threads/*.cpp ${PROJECT_SOURCE_DIR}/src/*/threads/*.h
    ${PROJECT_SOURCE_DIR}/src/*/net/*.cpp ${PROJECT_SOURCE_DIR}/src/*/net/*.h)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${halvane_os_facing})
  foreach(source IN LISTS halvane_os_facing)
    file(STRINGS ${source} names_define REGEX "HALVANE_PORTABLE_POSIX" LIMIT_COUNT 1)
    if(NOT names_define)
      continue()
    elseif(source MATCHES "\\.h$")
      message(FATAL_ERROR "${source} names HALVANE_PORTABLE_POSIX: only a .cpp file may test it")
    endif()
    # A source with definitions of its own is compiled alone, outside its folder's unity batch.
    set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS HALVANE_PORTABLE_POSIX)
  endforeach()
endif()

# The portable stage builds the whole hub but tests only what has a portable form, so its test program holds only
# those tests: the full one would double the stage's build. Built only when asked for (in either build, so the
# Linux forms can be checked by the same tests); made once tests/ has made the test support.
if(HALVANE_TESTS)
  function(halvane_portable_tests)
    if(NOT TARGET halvane_test_support)
      return()
    endif()
    set(tests ${PROJECT_SOURCE_DIR}/tests)
    file(GLOB sources CONFIGURE_DEPENDS
      ${tests}/halvane/process/*_test.cpp
      ${tests}/halvane/threads/*_test.cpp
      ${tests}/halvane/net/*_test.cpp
      ${tests}/halvane/fs/*_test.cpp
      ${tests}/halvane/fs/*/*_test.cpp
      ${tests}/halvane/random_test.cpp
      ${tests}/halvane_agent/platform/*_test.cpp
      ${tests}/halvane_agent/platform/*/*_test.cpp
      ${tests}/halvane_agent/diagnostics/*_test.cpp
      # Tests that start children and play through them, the hub's own binary among them.
      ${tests}/halvane/delivery/airplay/sender_test.cpp
      ${tests}/halvane/delivery/airplay/sender/*_test.cpp
      ${tests}/halvane/delivery/airplay/loopback_test.cpp
      ${tests}/halvane/delivery/airplay/loopback/*_test.cpp
      ${tests}/halvane_agent/capabilities_test.cpp
      ${tests}/e2e/firing_e2e_test.cpp
      ${tests}/e2e/hub_e2e_test.cpp)
    add_executable(halvane_portable_tests EXCLUDE_FROM_ALL ${sources})
    target_link_libraries(halvane_portable_tests PRIVATE halvane_test_support)
    target_precompile_headers(halvane_portable_tests REUSE_FROM halvane_test_support)
    set_target_properties(halvane_portable_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    halvane_unity(halvane_portable_tests)
    file(GLOB tools CONFIGURE_DEPENDS ${tests}/tools/*.cpp)
    foreach(tool IN LISTS tools)
      get_filename_component(tool ${tool} NAME_WE)
      add_dependencies(halvane_portable_tests test_tool_${tool})
    endforeach()
    add_dependencies(halvane_portable_tests halvane-hub)
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL halvane_portable_tests)
endif()
