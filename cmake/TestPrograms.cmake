# The gtest programs (every executable named *_tests) compile their own files
# for what they are: checks of the library, not the library. Line tables only
# (-g1): a failing test's backtrace still names functions, files and lines.
# -O1, the sanitizer trees' level, beside the shipped -O2 code: these
# programs are about half of each tree's compiling and build a fifth faster.
# Not -O0: with it the ASan + UBSan test stage, the last of `make test`, took
# 388 s where it takes about 240 s. What ships, the hosts that crash for the
# dump tests and the tools keep the build type's flags.
#
# They are also unity builds, eight files to a translation unit: most of a
# test file's compiling is the same headers (gtest, the library's, the
# standard library's) parsed again, and the Linux tree's 134 test files took
# 443 CPU-seconds one by one against 211 in batches. A file whose file-scope
# helpers share names with another file of its program, or whose names
# windows.h takes as macros, compiles on its own; of files that share a
# helper's name all but one do, so no regrouping of the batches (a file added
# or removed) can bring two of them together.
set(vextra_unity_alone
    # WriteBytes, ReadBytes, RandomBytes, SdkLogText: as in dump_files_test.cpp
    tests/crash/dump_upload_test.cpp
    tests/crash/dump_writer_win_test.cpp
    tests/crash/dump_fallback_win_test.cpp
    # SdkLogText: as in startup_test.cpp
    tests/app/start_up_guard_live_win.cpp
    # FilterA, FilterB: as in filter_chain_and_crt_test.cpp
    tests/crash/hook_engine_live_win.cpp
    # a variable named near, which windows.h (from the files before it) defines away
    tests/crash/trampoline_test.cpp
    # ReadAll: as in sdk_log_crash_posix_test.cpp
    tests/log/sdk_log_test.cpp
    # kStack: as in unwind_tables_test.cpp
    tools/collector/stackwalk/tests/walk_bounds_test.cpp
    # One: as in shared_database_test.cpp
    tools/collector/tests/store_backends_test.cpp)

function(vextra_test_programs_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      target_compile_options(${target} PRIVATE -O1 -g1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      get_target_property(sources ${target} SOURCES)
      foreach(source ${sources})
        foreach(alone ${vextra_unity_alone})
          if(source STREQUAL "${PROJECT_SOURCE_DIR}/${alone}")
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        endforeach()
      endforeach()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vextra_test_programs_flags(${subdir})
  endforeach()
endfunction()
