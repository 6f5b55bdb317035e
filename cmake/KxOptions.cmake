# Rebuilds in several checkouts share their objects when ccache is there; nothing needs it.
find_program(KX_CCACHE ccache)
if(KX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${KX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KX_CCACHE})
endif()

# Project-wide compiler settings, applied through the kx_options interface target.
add_library(kx_options INTERFACE)
target_compile_options(kx_options INTERFACE -Wall -Wextra -fno-omit-frame-pointer)
if(KX_WERROR)
  target_compile_options(kx_options INTERFACE -Werror)
endif()

# __FILE__ (the trace's "File:" field) relative to the source tree, not the build machine's path. The
# compiler sees sources by absolute path, or relative to the build directory when that lies inside
# the source tree.
target_compile_options(kx_options INTERFACE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
file(RELATIVE_PATH KX_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" KX_SOURCE_FROM_BUILD "${KX_SOURCE_FROM_BUILD}")
if(KX_SOURCE_FROM_BUILD AND NOT IS_ABSOLUTE "${KX_SOURCE_FROM_BUILD}")
  target_compile_options(kx_options INTERFACE -fmacro-prefix-map=${KX_SOURCE_FROM_BUILD}/=)
endif()

# Frame pointers everywhere (the crash reporter walks them), also in code we do not own.
add_compile_options(-fno-omit-frame-pointer)

if(KX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT KX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KX_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(KX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KX_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# kx_add_test(NAME SOURCES... LIBS ... [LABELS ...]) : one GoogleTest executable registered with ctest.
function(kx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kx_options ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${T_LABELS}")
endfunction()

# kx_add_qt_test(NAME SOURCES... LIBS ... [LABELS ...]) : one Qt Test executable, run offscreen.
function(kx_add_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE kx_options ${T_LIBS} Qt6::Test Qt6::Widgets Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "console;${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;SDL_AUDIODRIVER=dummy")
endfunction()

# kx_add_fuzzer(NAME SOURCES... LIBS ...) : a libFuzzer target, built only with KX_FUZZ.
function(kx_add_fuzzer name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(KX_FUZZ)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE kx_options ${T_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# Adds every subfolder of the current folder that has its own CMakeLists.txt, so a new area needs
# no edit here.
function(kx_add_area_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
