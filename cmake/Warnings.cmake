# Warnings for every target of the project. The code is clean under all of
# them; KELMO_WERROR (on in CI) keeps it so.
option(KELMO_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wshadow -Wpedantic -Wnull-dereference
                    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast> $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# GCC only: clang (sanitizer and fuzz builds) does not know these two.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wlogical-op -Wduplicated-cond)
endif()
if(KELMO_WERROR)
  add_compile_options(-Werror)
endif()
