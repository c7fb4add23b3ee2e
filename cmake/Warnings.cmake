add_compile_options(-Wall -Wextra -Werror)
# asio and GTest carry code that trips these in g++ 12; they are not our warnings.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
