# Helpers shared by the subsystem folders.

# kestrel_add_library(name [EXCLUDE regex...]): a static library from every
# .cpp/.c file of the calling folder and the given subfolders.
function(kestrel_glob_sources out)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB s CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Test code itself needs no heavy optimisation (the libraries it tests keep
# theirs): compiling it at -O1 in release builds halves its compile time.
set(KESTREL_TEST_COMPILE_OPTIONS $<$<CONFIG:Release>:-O1>)
# In sanitizer builds the libraries keep ASan+UBSan at -O1 -g1; test code is
# built at -O0 -g0 with ASan alone, which halves its compile time. ASan stays
# so that the test's own stack and global buffers have red zones when it hands
# them to the code under test; UBSan would only check the test's arithmetic.
# No engine code is lost: the instrumented libraries call no inline function
# out of line, so no uninstrumented copy from a test object can replace one.
if(KESTREL_SANITIZE)
  list(APPEND KESTREL_TEST_COMPILE_OPTIONS -O0 -g0 -fsanitize=address -fno-omit-frame-pointer)
endif()

# kestrel_test_compile_options(target): the test code options above, in place
# of the directory's sanitizer options.
function(kestrel_test_compile_options target)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(opts)
    list(REMOVE_ITEM opts ${KESTREL_SANITIZE_OPTIONS})
  else()
    set(opts)
  endif()
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${opts} ${KESTREL_TEST_COMPILE_OPTIONS})
endfunction()
# A faster linker for the many test executables, where there is one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KESTREL_HAVE_LLD)

# kestrel_add_test_pch(name LIBS libs...): the precompiled test headers for
# tests linked with libs (the same defines and include folders).
function(kestrel_add_test_pch name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/tests/common/test_pch.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} kestrel_test_main)
  kestrel_test_compile_options(${name})
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_pch.h)
endfunction()

# kestrel_add_test_program(name SOURCES files... LIBS libs... [PCH target]):
# one test executable.
function(kestrel_add_test_program name)
  cmake_parse_arguments(T "" "PCH" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kestrel_test_main)
  kestrel_test_compile_options(${name})
  if(T_PCH)
    target_precompile_headers(${name} REUSE_FROM ${T_PCH})
  endif()
  if(KESTREL_HAVE_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# kestrel_add_test_entry(name PROGRAM target [FILE source] [LABELS labels...]):
# one CTest test that runs a test program (only the tests of FILE, when the
# program holds several files) in its own sandbox of folders.
function(kestrel_add_test_entry name)
  cmake_parse_arguments(T "" "PROGRAM;FILE" "LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_PROGRAM})
  set(env "KESTREL_TEST_SANDBOX=${CMAKE_BINARY_DIR}/sandbox/${name};KESTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};KESTREL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(T_FILE)
    list(APPEND env "KESTREL_TEST_FILE=${T_FILE}")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# kestrel_add_unity_sources(out name SOURCES files... [PER n]): the given
# test files joined n to a compilation unit (cmake/unity_tests.cmake),
# written into the build folder at build time.
function(kestrel_add_unity_sources out name)
  cmake_parse_arguments(U "" "PER" "SOURCES" ${ARGN})
  if(NOT U_PER)
    set(U_PER 8)
  endif()
  set(units)
  set(batch)
  set(index 0)
  list(LENGTH U_SOURCES count)
  set(n 0)
  foreach(src ${U_SOURCES})
    list(APPEND batch ${src})
    math(EXPR n "${n} + 1")
    list(LENGTH batch size)
    if(size EQUAL U_PER OR n EQUAL count)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
      string(REPLACE ";" "\\;" arg "${batch}")
      add_custom_command(OUTPUT ${unit}
        COMMAND ${CMAKE_COMMAND} -DOUT=${unit} -DSOURCES=${arg} -P ${PROJECT_SOURCE_DIR}/cmake/unity_tests.cmake
        DEPENDS ${batch} ${PROJECT_SOURCE_DIR}/cmake/unity_tests.cmake
        COMMENT "Joining ${name} test files ${index}" VERBATIM)
      list(APPEND units ${unit})
      set(batch)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# kestrel_add_library(name DIRS dirs... [EXCLUDE regex] [LIBS libs...]):
# a static library from the sources of the given folders; an interface
# library while a folder holds no sources yet.
function(kestrel_add_library name)
  cmake_parse_arguments(L "" "EXCLUDE" "DIRS;LIBS" ${ARGN})
  kestrel_glob_sources(srcs ${L_DIRS})
  if(L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
