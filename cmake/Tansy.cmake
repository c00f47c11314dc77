# Helpers shared by every area.

# tansy_add_test(NAME <name> LABEL <label> SOURCES ... [LIBS ...] [ENV ...])
# One GoogleTest executable registered as one CTest test, labelled by area.
function(tansy_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT TANSY_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/include)
  target_compile_definitions(${T_NAME} PRIVATE
    TANSY_SHARED_TESTDATA="${TANSY_SHARED_TESTDATA}"
    TANSY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TANSY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${T_ENV}")
endfunction()

# The settings a caller's shell may hold that change what the system does or logs: every one the
# README's settings table names (a new setting is covered once it is documented), and the
# provisioning roots that a host test build lets the environment replace.
file(READ ${CMAKE_SOURCE_DIR}/README.md _tansy_readme)
string(REGEX MATCHALL "\n\\| `[A-Z][A-Z0-9_]*` \\|" _tansy_setting_rows "${_tansy_readme}")
set(TANSY_TEST_CLEARED_SETTINGS RUKD_PRODUCTION_ROOT_DER RUKD_TEST_ROOT_DER)
foreach(_row ${_tansy_setting_rows})
  string(REGEX MATCH "[A-Z][A-Z0-9_]*" _name "${_row}")
  list(APPEND TANSY_TEST_CLEARED_SETTINGS ${_name})
endforeach()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)

# Every test, with the child processes and JVMs it starts, runs without the caller's settings
# and with a property store of its own, so that two suites on one machine never share one. Its
# own ENVIRONMENT (set after add_test, in the same directory) is kept; the clearing is applied at
# the end of the directory, when every property of the test is known.
function(tansy_test_environment test)
  get_property(_env TEST ${test} PROPERTY ENVIRONMENT)
  get_property(_own TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION)
  set(_named "")
  foreach(_e ${_env})
    string(REGEX MATCH "^[^=]*" _n "${_e}")
    list(APPEND _named ${_n})
  endforeach()
  set(_mods "")
  foreach(_v ${TANSY_TEST_CLEARED_SETTINGS})
    if(NOT _v IN_LIST _named)
      list(APPEND _mods "${_v}=unset:")
    endif()
  endforeach()
  if(NOT "TANSY_PROPERTY_FILE" IN_LIST _named)
    list(APPEND _mods "TANSY_PROPERTY_FILE=set:${CMAKE_CURRENT_BINARY_DIR}/${test}.properties")
  endif()
  list(APPEND _mods ${_own})
  set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION "${_mods}")
endfunction()

# Covers every test however it is registered (tansy_add_test, a plain add_test in any area).
function(add_test)
  _add_test(${ARGV})
  if(ARGV0 STREQUAL "NAME")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tansy_test_environment [[${ARGV1}]])")
  endif()
endfunction()

# tansy_add_bench(NAME <name> SOURCES ... [LIBS ...]): built by CI, run by hand.
function(tansy_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TANSY_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench/include ${PROJECT_SOURCE_DIR}/tests/include)
endfunction()

# A deliverable shared library: hidden by default, only marked symbols are exported.
function(tansy_deliverable_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Adds every subdirectory of the current directory that has a CMakeLists.txt, so each area can
# put its simulators, tools, end-to-end tests and benchmarks in a folder of its own.
macro(tansy_add_subdirectories)
  file(GLOB _tansy_subdirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tansy_subdirs)
  foreach(_d ${_tansy_subdirs})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_d} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# tansy_link_into(<deliverable> <module static library>...): puts every object of each module
# into the deliverable, so its exported entry points (JNI_OnLoad, C exports) are kept even when
# nothing in the deliverable refers to them. The objects go in once; the archive is linked
# plainly for its usage requirements, so modules that depend on each other never define a
# symbol twice.
function(tansy_link_into deliverable)
  foreach(m ${ARGN})
    target_sources(${deliverable} PRIVATE $<TARGET_OBJECTS:${m}>)
    target_link_libraries(${deliverable} PRIVATE ${m})
  endforeach()
endfunction()
