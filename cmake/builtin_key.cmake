# The server's Ed25519 public key is built into the hub from a one-line base64 file of the raw 32-byte key; white
# space around it is ignored. A build without the option carries no key and says so.
set(HALVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(HALVANE_BUILTIN_KEY "")
if(HALVANE_SERVER_PUBLIC_KEY_FILE)
  if(NOT EXISTS "${HALVANE_SERVER_PUBLIC_KEY_FILE}")
    message(FATAL_ERROR "HALVANE_SERVER_PUBLIC_KEY_FILE names a file that does not exist: ${HALVANE_SERVER_PUBLIC_KEY_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${HALVANE_SERVER_PUBLIC_KEY_FILE}")
  file(READ "${HALVANE_SERVER_PUBLIC_KEY_FILE}" HALVANE_BUILTIN_KEY)
  string(STRIP "${HALVANE_BUILTIN_KEY}" HALVANE_BUILTIN_KEY)
  # An Ed25519 public key is 32 bytes: 43 base64 characters and one "=". A key of another kind (a DER or PEM
  # key, a key cut short) would build a hub that refuses every plan as badly signed.
  string(LENGTH "${HALVANE_BUILTIN_KEY}" key_length)
  if(NOT key_length EQUAL 44 OR NOT HALVANE_BUILTIN_KEY MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "HALVANE_SERVER_PUBLIC_KEY_FILE must hold the server's raw 32-byte Ed25519 public key as "
                        "one line of standard base64 (44 characters ending in \"=\"), not a DER or PEM key; "
                        "it holds ${key_length} characters: ${HALVANE_SERVER_PUBLIC_KEY_FILE}")
  endif()
else()
  message(NOTICE "No HALVANE_SERVER_PUBLIC_KEY_FILE given: this hub carries no server key and will trust no plan.")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/builtin_key.h.in ${HALVANE_GENERATED_DIR}/halvane_build/builtin_key.h @ONLY)
