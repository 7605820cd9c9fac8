# korvelith_component(<target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# A component is the folder of the calling CMakeLists.txt: public headers in
# include/, sources in src/ (globbed), tests in tests/ (globbed):
#   tests/**/*_test.cpp    unit tests (area folders mirror src/), one executable
#                          <target>_tests, label "unit"
#   tests/**/*_gui_test.cpp  tests that need a display, executable <target>_gui_tests,
#                          label "gui" (run under xvfb-run -a dbus-run-session)
#   tests/**/*_keyring_test.cpp  tests of the real Secret Service, executable
#                          <target>_keyring_tests, label "keyring"; every test process
#                          runs under scripts/with-keyring (a D-Bus session and keyring
#                          of its own), so plain ctest runs them too
#   tests/support/*.cpp    shared test helpers compiled into both executables
# A component without sources yet is an INTERFACE library.
function(korvelith_component target)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                               PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    target_compile_definitions(${target} PRIVATE KORVELITH_VERSION="${PROJECT_VERSION}")
  else()
    add_library(${target} INTERFACE)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include")
      target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    endif()
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()

  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  file(GLOB_RECURSE gui_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_gui_test.cpp")
  file(GLOB_RECURSE keyring_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_keyring_test.cpp")
  file(GLOB_RECURSE support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
  set(unit_tests ${all_tests})
  if(gui_tests)
    list(REMOVE_ITEM unit_tests ${gui_tests})
  endif()
  if(keyring_tests)
    list(REMOVE_ITEM unit_tests ${keyring_tests})
  endif()
  _korvelith_test_exe(${target}_tests "${unit_tests}" "${support}" unit)
  _korvelith_test_exe(${target}_gui_tests "${gui_tests}" "${support}" gui)
  _korvelith_test_exe(${target}_keyring_tests "${keyring_tests}" "${support}" keyring)
endfunction()

function(_korvelith_test_exe exe sources support label)
  if(NOT sources)
    return()
  endif()
  add_executable(${exe} ${sources} ${support})
  if(label STREQUAL "keyring")
    # Discovery and every test run go through the wrapper.
    set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR
                 "${CMAKE_SOURCE_DIR}/scripts/with-keyring")
  endif()
  target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                             "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${exe} PRIVATE ${target} ${A_TEST_DEPS} korvelith_testing
                        korvelith_test_main GTest::gmock)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
