# qel_library(<target> DEPS <targets...> [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>] [ASIO])
#
# One library per directory: public headers in include/, sources in src/
# (recursively), GoogleTest files in tests/ built into <target>_tests. PRIVATE_DEPS are the
# libraries a layer wraps: their headers and types stay inside it.
# Sources are globbed so that adding a module needs no CMake edit.
function(qel_library target)
  cmake_parse_arguments(ARG "ASIO" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # A library whose modules are not written yet: headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    if(ARG_ASIO)
      target_link_libraries(${target} INTERFACE qel_asio)
    endif()
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_ASIO)
    target_link_libraries(${target} PUBLIC qel_asio)
    target_precompile_headers(${target} PRIVATE <asio.hpp> <asio/experimental/awaitable_operators.hpp>
                                                <asio/experimental/channel.hpp>)
  endif()

  if(QEL_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    foreach(ex IN LISTS ARG_TEST_EXCLUDE)
      list(FILTER tests EXCLUDE REGEX "/${ex}$")
    endforeach()
    if(tests)
      add_executable(${target}_tests ${tests})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock
                                                    GTest::gtest_main)
      if(ARG_ASIO)
        target_precompile_headers(${target}_tests REUSE_FROM ${target})
      endif()
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
