# AddressSanitizer and UndefinedBehaviorSanitizer for the whole build; any
# report ends the run.
if(KELMO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # These builds run the tests and the fuzzers, they ship nothing: -O1 keeps
  # the reports exact and halves the compile time of the Beast and JSON
  # heavy files against -O2; -g1 still gives every frame its line.
  add_compile_options(-O1 -g1)
  # GCC's flow analysis sees the instrumented code, not ours, and reports
  # "may be used uninitialized" inside libstdc++ (std::regex, std::function);
  # the sanitizers themselves catch real uses of uninitialized memory.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
