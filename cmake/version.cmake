# Writes OUT with vantor's version: `git describe` of SOURCE_DIR, or FALLBACK
# where there is no git or no repository. The file is rewritten only when
# the version changed, so a build without a new commit recompiles nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --tags --always --dirty
                OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR version STREQUAL "")
  set(version "${FALLBACK}")
endif()
set(text "#define VANTOR_VERSION \"${version}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
