# Warnings for every target of this project (not for imported ones).
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wformat=2 -Wno-format-nonliteral)
if(QFS_WERROR)
  add_compile_options(-Werror)
endif()
