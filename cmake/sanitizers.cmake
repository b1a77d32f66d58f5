if(HALVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-independent executables carry a dynamic relocation for every address in their data, and the
  # sanitizers' data at -O0 is mostly addresses: a fixed-address link makes each test binary about a quarter
  # smaller on disk, and a clean machine has to hold a dozen of them.
  add_link_options(-no-pie)
endif()

# The sanitized test build links large executables full of debug information; gold does that with about a third
# less work than the default linker, so it is used where the toolchain has it.
if(HALVANE_SANITIZE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold HALVANE_HAS_GOLD)
  if(HALVANE_HAS_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# A fuzzing build (clang): everything is instrumented for libFuzzer's coverage and checked by the sanitizers;
# only the fuzz targets themselves link libFuzzer's main.
if(HALVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
