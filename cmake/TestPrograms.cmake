# The gtest programs (every executable named *_tests) compile their own files
# for what they are: checks of the library, not the library. Line tables only
# (-g1): a failing test's backtrace still names functions, files and lines.
# Less optimisation: -O1 beside the shipped -O2 code, -O0 in a sanitizer tree
# (its checks need no optimiser, and the code under test keeps the tree's
# -O1). These programs are about half of each tree's compiling; each level
# down takes a fifth to a third off it. What ships, the hosts that crash for
# the dump tests and the tools keep the build type's flags.
if(VEXTRA_SANITIZE)
  set(VEXTRA_TEST_PROGRAM_FLAGS -O0 -g1)
else()
  set(VEXTRA_TEST_PROGRAM_FLAGS -O1 -g1)
endif()

function(vextra_test_programs_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      target_compile_options(${target} PRIVATE ${VEXTRA_TEST_PROGRAM_FLAGS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vextra_test_programs_flags(${subdir})
  endforeach()
endfunction()
