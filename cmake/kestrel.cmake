# kestrel_add_tests(<lib> <dir> [LABELS ...]): one test program per *_test.cpp in <dir>,
# so a broken test file never stops the others from building.
function(kestrel_add_tests lib dir)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE KESTREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                               KESTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # A test body gains nothing from optimisation but takes twice as long to
    # build with it; the code under test keeps its build type's level.
    if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
      target_compile_options(${name} PRIVATE -O0)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name}")
  endforeach()
endfunction()
