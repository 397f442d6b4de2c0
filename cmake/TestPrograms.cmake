# The gtest programs (every executable named *_tests) are built with line
# tables only: a failing test's backtrace still names functions, files and
# lines, and these programs, about half of each tree's compiling, build a
# good deal faster than with full debug information. What ships, the hosts
# that crash for the dump tests and the tools keep the build type's -g.
function(vextra_test_programs_line_tables_only dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      target_compile_options(${target} PRIVATE -g1)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vextra_test_programs_line_tables_only(${subdir})
  endforeach()
endfunction()
