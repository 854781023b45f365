# vonra_platform_sources(<list variable> <suffix regex>)
#
# Keeps the files of <list> that the platform being built can compile, by the
# word before <suffix regex> and ".cpp": "_windows" on Windows only, "_posix"
# on any system but Windows (it builds on every POSIX system), "_linux" on
# Linux only (the Linux kernel's or glibc's own interfaces).
function(vonra_platform_sources list suffix)
  set(files ${${list}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_(posix|linux)${suffix}\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows${suffix}\\.cpp$")
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
      list(FILTER files EXCLUDE REGEX "_linux${suffix}\\.cpp$")
    endif()
  endif()
  set(${list} ${files} PARENT_SCOPE)
endfunction()

# vonra_library(<folder> DEPS <targets...>)
#
# One static library per folder of src/, named vonra_<folder>. Its sources are
# the folder's .cpp files; a platform mechanism lives in name_posix.cpp,
# name_linux.cpp or name_windows.cpp, and only the files the platform being
# built can compile are taken (see vonra_platform_sources).
function(vonra_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  vonra_platform_sources(sources "")
  if(sources)
    add_library(vonra_${folder} STATIC ${sources})
    set(scope PUBLIC)
  else()  # headers only, so far
    add_library(vonra_${folder} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(vonra_${folder} ${scope} "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(vonra_${folder} ${scope} ${ARG_DEPS})
endfunction()

# vonra_test(<folder> DEPS <targets...> [RESOURCE_LOCK <name>]
#            [NOT_ON_WINDOWS <files...>])
#
# One test program per folder of tests/, built from its *_test.cpp files and
# registered with CTest test by test. As in src/, name_posix_test.cpp,
# name_linux_test.cpp and name_windows_test.cpp hold the cases of one
# platform's mechanism. A cross-built program (Windows, run under Wine) is
# registered whole, as one CTest test: listing its cases would start Wine at
# build time, and every start of Wine costs a second. NOT_ON_WINDOWS names
# test files of portable subjects whose fixtures exist on Linux only (the
# devstack, POSIX programs).
# Tests of folders that name the same RESOURCE_LOCK never run at the same
# time (e.g. "service_ports": tests that listen on the built-in ports of the
# local AI services).
function(vonra_test folder)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "DEPS;NOT_ON_WINDOWS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp")
  vonra_platform_sources(sources "_(test|fixture)")
  if(WIN32)
    foreach(file ${ARG_NOT_ON_WINDOWS})
      list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endforeach()
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(test_${folder} ${sources})
  target_include_directories(test_${folder} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(test_${folder} PRIVATE ${ARG_DEPS} vonra_openssl_lifetime GTest::gtest_main
                                                GTest::gmock)
  target_compile_definitions(test_${folder} PRIVATE
    VONRA_TEST_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    VONRA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(properties TIMEOUT 300)
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${folder} COMMAND test_${folder})
    set_tests_properties(${folder} PROPERTIES ${properties})
  else()
    gtest_discover_tests(test_${folder} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
