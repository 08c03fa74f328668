# Shared helpers for the project's targets.

# zv_library(NAME DIR [DEPS ...]): one static library from every .cc below DIR.
function(zv_library name dir)
  cmake_parse_arguments(ZL "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX ".*/(linux|macos)/.*")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ZL_DEPS})
endfunction()

# zv_test_suite(NAME LABEL label LIBS ...): one GoogleTest binary from every
# *_test.cc in the calling folder, registered with CTest under the label.
function(zv_test_suite name)
  cmake_parse_arguments(ZT "" "LABEL;TIMEOUT" "LIBS;SOURCES" ${ARGN})
  if(NOT ZT_LABEL)
    set(ZT_LABEL unit)
  endif()
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  add_executable(${name} ${srcs} ${ZT_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} zv_testing GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ZT_LABEL} TIMEOUT ${ZT_TIMEOUT}
    ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR};ZV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# zv_embed(OUT_VAR DIR SYMBOL [OVERLAY DIR2]): compiles every file of DIR
# into a generated source that exposes them as a name -> bytes table. A file
# of the same name in DIR2 (generated at configure time) replaces DIR's.
function(zv_embed out_var dir symbol)
  cmake_parse_arguments(ZE "" "OVERLAY" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(deps ${files})
  if(ZE_OVERLAY)
    file(GLOB_RECURSE overlay CONFIGURE_DEPENDS ${ZE_OVERLAY}/*)
    list(APPEND deps ${overlay})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOVERLAY=${ZE_OVERLAY} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${dir}")
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# Adds every direct subfolder of the calling folder that has a CMakeLists.txt.
function(zv_add_subfolders)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
