# The gtest programs (every executable named *_tests) compile their own files
# for what they are: checks of the library, not the library. Line tables only
# (-g1): a failing test's backtrace still names functions, files and lines.
# -O1, the sanitizer trees' level, beside the shipped -O2 code: these
# programs are about half of each tree's compiling and build a fifth faster.
# Not -O0: with it the ASan + UBSan test stage, the last of `make test`, took
# 388 s where it takes about 240 s. What ships, the hosts that crash for the
# dump tests and the tools keep the build type's flags.
function(vextra_test_programs_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      target_compile_options(${target} PRIVATE -O1 -g1)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vextra_test_programs_flags(${subdir})
  endforeach()
endfunction()
