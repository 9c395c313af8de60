# Start-up code in a few pages. A command touches a small part of the tool
# and of the service library, spread over the whole of their text; each page
# it touches first costs a page fault, and on virtual machines a fault costs
# more than the code it brings in. With each function in a section of its
# own, lld lays out first the functions that the commonest commands run, in
# the order of cmake/startup-order.txt (bench/startup_order.sh writes it from
# callgrind runs), and the rest after them. A name the file lists that the
# build no longer has is skipped: a stale file costs speed, never
# correctness. Without lld, or under the sanitizers and the fuzzers, the
# build links as it would otherwise.
include(CheckLinkerFlag)

set(kelmo_startup_order_file ${PROJECT_SOURCE_DIR}/cmake/startup-order.txt)
set(kelmo_startup_order OFF)
if(NOT KELMO_SANITIZE AND NOT KELMO_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX "-fuse-ld=lld" KELMO_HAVE_LLD)
  if(KELMO_HAVE_LLD)
    set(kelmo_startup_order ON)
    add_compile_options(-ffunction-sections)
  else()
    message(STATUS "lld not found: the tool and the service library link without a start-up order")
  endif()
endif()

function(kelmo_startup_order target)
  if(kelmo_startup_order)
    target_link_options(${target} PRIVATE -fuse-ld=lld
      "LINKER:--symbol-ordering-file=${kelmo_startup_order_file}" "LINKER:--no-warn-symbol-ordering")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${kelmo_startup_order_file})
  endif()
endfunction()
