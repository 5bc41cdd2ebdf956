# Runs the second configuration's suite (cmake -DCTEST=... -DDIR=... -P),
# narrowed as the test preset narrows the first's: VANTOR_CTEST_INCLUDE and
# VANTOR_CTEST_EXCLUDE are regexes of test names, unset for the whole suite.
# PARTIAL: only some test programs were built there (VANTOR_SECOND_CONFIG_TARGETS);
# the others stand as placeholders named PROGRAM_NOT_BUILT, left out.
set(args --test-dir ${DIR} --output-on-failure -j 2)
if(DEFINED ENV{VANTOR_CTEST_INCLUDE} AND NOT "$ENV{VANTOR_CTEST_INCLUDE}" STREQUAL "")
  list(APPEND args -R "$ENV{VANTOR_CTEST_INCLUDE}")
endif()
set(exclude "$ENV{VANTOR_CTEST_EXCLUDE}")
if(PARTIAL)
  if(exclude STREQUAL "")
    set(exclude "_NOT_BUILT$")
  else()
    string(APPEND exclude "|_NOT_BUILT$")
  endif()
endif()
if(NOT exclude STREQUAL "")
  list(APPEND args -E "${exclude}")
endif()
execute_process(COMMAND ${CTEST} ${args} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the second configuration's suite failed (${status})")
endif()
