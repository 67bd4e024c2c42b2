add_compile_options(-Wall -Wextra)
if(VASTMOOR_WERROR)
    add_compile_options(-Werror)
endif()
