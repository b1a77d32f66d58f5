# Unity builds: most of a sanitized -O0 build goes on the same Asio, Beast, nlohmann and GoogleTest templates
# being instantiated and written out again in every file, so a few neighbouring sources are compiled as one.
#
# Sources are batched by folder: each folder's .cpp files, in name order, are cut into batches of at most
# HALVANE_UNITY_BATCH files, and files from different folders never share a batch. A new file therefore lands only
# beside the files of its own folder, and a name clash it brings (two files defining the same name in an
# anonymous namespace, a file-scope using-directive, a macro) shows up there. Batch edges move as a folder grows,
# so file-local names are kept unique within a folder, not just within a batch. Mend a clash by renaming one of
# the two (a file-specific prefix: `play_log()`, `STATUS_TOKEN`); a file that cannot share at all is listed in
# HALVANE_UNITY_EXCLUDE below and compiled on its own. -DHALVANE_UNITY=OFF builds every file alone.
option(HALVANE_UNITY "Compile neighbouring sources together (unity build)" ON)
set(HALVANE_UNITY_BATCH 6 CACHE STRING "Most sources of one folder compiled together in a unity build")
# Sources, relative to the source tree, that are always compiled on their own. The tests' main() stays an object of
# its own in the support library, so that a program with its own main() (a benchmark) never pulls it in.
# The re-find and the sweep share their folder and namespace but log under loggers of their own.
set(HALVANE_UNITY_EXCLUDE tests/support/test_main.cpp src/halvane/delivery/refind.cpp)

# halvane_unity(<target>): batches the target's own C++ sources as described above.
function(halvane_unity target)
  if(NOT HALVANE_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(by_folder)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST HALVANE_UNITY_EXCLUDE)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    cmake_path(GET relative PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND by_folder ${key})
    list(APPEND sources_${key} ${source})
  endforeach()
  list(REMOVE_DUPLICATES by_folder)
  foreach(key IN LISTS by_folder)
    list(SORT sources_${key})
    list(LENGTH sources_${key} count)
    # Even batches: 7 files with a batch of 6 become 4 + 3, not 6 + 1.
    math(EXPR batches "(${count} + ${HALVANE_UNITY_BATCH} - 1) / ${HALVANE_UNITY_BATCH}")
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
    set(index 0)
    foreach(source IN LISTS sources_${key})
      math(EXPR batch "${index} / ${per_batch}")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${key}_${batch}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Inside a unity source every .cpp is an included file, so GCC holds its anonymous-namespace types to the rule
  # for headers and warns about each coroutine frame that holds one; built alone, such a file is fine.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
