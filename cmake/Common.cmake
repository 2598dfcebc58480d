# Shared settings of both builds.
find_package(Threads REQUIRED)

set(USBMM_SANITIZER "" CACHE STRING "Sanitizers for the Linux build: address,undefined or thread")

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
endif()
# scripts/lib.sh turns this on for every build it makes, as CI does; code from elsewhere that
# the build compiles (googletest in the Windows build) keeps its warnings as warnings.
option(USBMM_WERROR "Treat compiler warnings as errors" OFF)
set(CMAKE_COMPILE_WARNING_AS_ERROR ${USBMM_WERROR})

if(WIN32)
  # No compiler DLLs beside the module: static C and C++ runtimes.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
  # TavTools.dll rather than libTavTools.dll; DLLs and programs side by side, so that a test
  # program run under Wine finds the module's DLLs beside it.
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
elseif(USBMM_SANITIZER)
  add_compile_options(-fsanitize=${USBMM_SANITIZER} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${USBMM_SANITIZER})
  if(USBMM_SANITIZER MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# usbmm_add_test(name SOURCES ... LIBS ...): one GoogleTest program, registered with CTest.
# In the Windows build the program runs under the cross-compiling emulator (Wine).
function(usbmm_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    include(GoogleTest)
    # Listed when CTest runs, not at build time: sanitizer builds may need a prepared
    # environment (see scripts/test.sh) to run at all.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()
