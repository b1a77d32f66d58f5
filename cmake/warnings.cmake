add_compile_options(-Wall -Wextra -Wpedantic)
if(HALVANE_WERROR)
  add_compile_options(-Werror)
endif()
