# The libraries of a Windows build (cross-built with cmake/mingw-w64.cmake): OpenSSL, SQLite, PCRE2 and simdjson as
# static libraries from the folder scripts/windows-deps prints on its last line (HALVANE_WINDOWS_DEPS), zlib from
# Debian's MinGW-w64 package (libz-mingw-w64-dev), and the decoding libraries' headers from the same folder: the
# loopback sender opens their DLLs at run time, as the Linux build opens its shared libraries. Boost, nlohmann's
# JSON and date are headers alone, system-independent; the cross compiler reaches them through a folder that holds
# nothing else, so it never sees the rest of the build machine's headers. Defines the same targets the Linux
# build's find_package calls give.
set(HALVANE_WINDOWS_DEPS "$ENV{HALVANE_WINDOWS_DEPS}" CACHE PATH
    "The folder scripts/windows-deps made (its last line): include/, lib/ and bin/ of the Windows libraries")
if(HALVANE_WINDOWS_DEPS STREQUAL "" OR NOT EXISTS "${HALVANE_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "A Windows build needs HALVANE_WINDOWS_DEPS: the folder that scripts/windows-deps prints on "
                      "its last line (got '${HALVANE_WINDOWS_DEPS}')")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${HALVANE_WINDOWS_DEPS})

set(halvane_borrowed ${PROJECT_BINARY_DIR}/borrowed_headers)
file(MAKE_DIRECTORY ${halvane_borrowed})
foreach(library boost nlohmann date)
  if(NOT EXISTS ${halvane_borrowed}/${library})
    file(CREATE_LINK /usr/include/${library} ${halvane_borrowed}/${library} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${halvane_borrowed})
# Asio on Windows: sockets, AcceptEx and the completion port.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${halvane_borrowed})

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static OpenSSL reads the system's certificate store and its random source through these.
target_link_libraries(OpenSSL::Crypto INTERFACE crypt32 ws2_32 bcrypt)
find_package(SQLite3 REQUIRED)
find_package(simdjson 3 REQUIRED CONFIG)
find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

find_library(HALVANE_PCRE2_LIBRARY pcre2-8 REQUIRED)
find_path(HALVANE_PCRE2_INCLUDE pcre2.h REQUIRED)
add_library(PkgConfig::PCRE2 STATIC IMPORTED)
set_target_properties(PkgConfig::PCRE2 PROPERTIES IMPORTED_LOCATION ${HALVANE_PCRE2_LIBRARY})
target_include_directories(PkgConfig::PCRE2 SYSTEM INTERFACE ${HALVANE_PCRE2_INCLUDE})
target_compile_definitions(PkgConfig::PCRE2 INTERFACE PCRE2_STATIC)

find_path(HALVANE_AV_INCLUDE libavformat/avformat.h REQUIRED)
set(AV_INCLUDE_DIRS ${HALVANE_AV_INCLUDE})
set(AV_CFLAGS_OTHER)

# Windows 10 and later, without the parts of <windows.h> nothing here uses, and with std::min and std::max left
# alone. The system's headers make macros of a few names the sources use (`environ`, `near`, `far`): the
# force-included header takes them back.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/windows_names.h")
# Large executables with many sections, as an -O0 build with debug information makes them.
add_compile_options(-Wa,-mbig-obj)
