# One program of the project: the configuration's flags (PLAIN: warnings
# only, for a program that does no timed arithmetic), built into the build
# tree's root beside vantor so that every program runs from one place, and
# installed in bin/ as part of COMPONENT (vantor unless given).
function(vantor_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PLAIN" "COMPONENT" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  if(arg_PLAIN)
    target_compile_options(${name} PRIVATE ${VANTOR_WARNINGS})
  else()
    target_compile_options(${name} PRIVATE ${VANTOR_FP} ${VANTOR_ARCH} ${VANTOR_WARNINGS})
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT vantor)
  endif()
  set_property(GLOBAL APPEND PROPERTY VANTOR_PROGRAMS_${arg_COMPONENT} ${name})
endfunction()

# One test program: GoogleTest's main, the configuration's flags, and for
# each program it RUNS the macro VANTOR_..._EXE (vantor-block-bench:
# VANTOR_BLOCK_BENCH_EXE) holding that program's path. Programs this build
# lacks are left out; the test code checks the macro.
function(vantor_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;RUNS")
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${VANTOR_FP} ${VANTOR_ARCH} ${VANTOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  foreach(program ${arg_RUNS})
    if(TARGET ${program})
      string(TOUPPER ${program} macro)
      string(REPLACE "-" "_" macro ${macro})
      target_compile_definitions(${name} PRIVATE ${macro}_EXE="$<TARGET_FILE:${program}>")
      add_dependencies(${name} ${program})
    endif()
  endforeach()
endfunction()
