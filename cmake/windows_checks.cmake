# Checks of the Windows forms that only Windows (or wine) can answer, built on demand:
#   cmake --build --preset windows --target windows_process_checks
#   wine build/windows/tests/windows_process_checks.exe
# GoogleTest is built from Debian's sources with the cross compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_executable(windows_process_checks EXCLUDE_FROM_ALL tests/halvane/process/windows_process_checks.cpp)
target_link_libraries(windows_process_checks PRIVATE halvane_shared GTest::gtest shell32)
set_target_properties(windows_process_checks PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
