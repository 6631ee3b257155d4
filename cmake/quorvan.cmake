# quorvan_module(<target> DEPS ...): the library of one folder. Sources are src/*.cpp and
# src/<role>/*.cpp (one level of role subfolders, so that a big folder reads by role), public
# headers under include/ (a big folder's by role in include/<module>/<role>/), tests
# tests/*_test.cpp and tests/<role>/*_test.cpp (one GoogleTest program, <target>_tests), and each
# bin/<program>/*.cpp one program. A folder without sources yet is a header-only target.
# src/ and each of its role subfolders are on the library's and its tests' private include path,
# so a private header is included by its bare name whichever subfolder holds it; the list is
# left in <target>_source_dirs for the folder's other targets that use the private headers.
function(quorvan_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/src/*/*.cpp)
  set(source_dirs ${CMAKE_CURRENT_SOURCE_DIR}/src)
  file(GLOB roles LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
  foreach(role IN LISTS roles)
    if(IS_DIRECTORY ${role})
      list(APPEND source_dirs ${role})
    endif()
  endforeach()
  set(${name}_source_dirs ${source_dirs} PARENT_SCOPE)
  if(sources)
    add_library(${name} ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${source_dirs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/*_test.cpp)
  if(tests)
    file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    add_executable(${name}_tests ${tests} ${test_support})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                     ${source_dirs})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      QUORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUORVAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120)
  endif()

  file(GLOB programs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bin/*)
  foreach(dir ${programs})
    if(IS_DIRECTORY ${dir})
      get_filename_component(program ${dir} NAME)
      file(GLOB program_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
      add_executable(${program} ${program_sources})
      target_link_libraries(${program} PRIVATE ${name})
    endif()
  endforeach()
endfunction()

# A program named like the launcher or the client is seen by every test that looks for one,
# whatever machine root it runs on: the tests (of the folder calling this, in the given test
# sources, each named by its file name in tests/ or one of its role subfolders, only one suite of
# a source given as "<source>:<suite>", or one test of it as "<source>:<suite>.<test>") that start
# such a program or look for one take turns, whichever folder they are in.
function(quorvan_client_program_tests_take_turns)
  set(names)
  foreach(entry IN LISTS ARGN)
    set(source ${entry})
    set(suite "")
    set(only "")
    if(entry MATCHES "^([^:]+):([A-Za-z0-9_]+)(\\.([A-Za-z0-9_]+))?$")
      set(source ${CMAKE_MATCH_1})
      set(suite ${CMAKE_MATCH_2})
      set(only "${CMAKE_MATCH_4}")
    endif()
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${source}
                                      ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/${source})
    list(LENGTH found count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR
              "${count} test sources of ${CMAKE_CURRENT_SOURCE_DIR}/tests match ${source}")
    endif()
    file(STRINGS ${found} lines REGEX "^TEST(_F)?\\(")
    list(LENGTH names before)
    foreach(line IN LISTS lines)
      if(line MATCHES "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
        if((suite STREQUAL "" OR suite STREQUAL CMAKE_MATCH_2) AND
           (only STREQUAL "" OR only STREQUAL CMAKE_MATCH_3))
          list(APPEND names "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
        endif()
      endif()
    endforeach()
    # A renamed test would otherwise drop out of the turns unseen.
    list(LENGTH names after)
    if(after EQUAL before)
      message(FATAL_ERROR "no test of ${CMAKE_CURRENT_SOURCE_DIR}/tests matches ${entry}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${found})
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/client_program_locks.cmake
    "set_tests_properties(${names} PROPERTIES RESOURCE_LOCK client-program-names)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_CURRENT_BINARY_DIR}/client_program_locks.cmake)
endfunction()
