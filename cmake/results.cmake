# The run's context and the result files, shared by the companion programs.
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  message(FATAL_ERROR "nlohmann/json not found: install Debian's nlohmann-json3-dev "
                      "(bash .ci/install installs everything the build needs)")
endif()

# The version is read at every build, not only at configure time.
set(VANTOR_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
add_custom_target(vantor_version
                  BYPRODUCTS ${VANTOR_GENERATED_DIR}/vantor_version.h
                  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                          -DOUT=${VANTOR_GENERATED_DIR}/vantor_version.h
                          -DFALLBACK=${PROJECT_VERSION}
                          -P ${PROJECT_SOURCE_DIR}/cmake/version.cmake
                  COMMENT "vantor version from git describe")

# The flags that shape the timed code, as the run's context reports them.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type_upper)
list(JOIN VANTOR_ARCH " " arch_words)
list(JOIN VANTOR_FP " " fp_words)
set(VANTOR_BUILD_FLAGS "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type_upper}} ${arch_words} ${fp_words}")

add_library(vantor_results STATIC src/context.cpp src/results.cpp)
add_dependencies(vantor_results vantor_version)
target_include_directories(vantor_results PUBLIC src PRIVATE ${VANTOR_GENERATED_DIR})
target_compile_definitions(vantor_results PRIVATE
                           VANTOR_BUILD_TYPE="${CMAKE_BUILD_TYPE}"
                           VANTOR_BUILD_FLAGS="${VANTOR_BUILD_FLAGS}"
                           VANTOR_NATIVE_BUILD=$<BOOL:${VANTOR_NATIVE}>)
target_compile_options(vantor_results PRIVATE ${VANTOR_FP} ${VANTOR_ARCH} ${VANTOR_WARNINGS})
target_link_libraries(vantor_results PUBLIC vantor_core nlohmann_json::nlohmann_json)
