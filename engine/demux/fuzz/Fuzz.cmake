# A libFuzzer build of the fuzz entry. The project may be built with gcc, whose sanitizer runtime
# cannot be mixed with clang's, so the fuzzer is compiled by clang from the modules' own sources
# (taken from their targets once every directory is configured) and run briefly as a test.
find_program(TANSY_CLANGXX NAMES clang++ clang++-14)
if(TANSY_CLANGXX AND NOT DEFINED CACHE{TANSY_CLANG_FUZZER_WORKS})
  # clang without its fuzzer runtime cannot link one: find out once.
  set(_probe ${CMAKE_BINARY_DIR}/CMakeFiles/fuzzer_probe.cpp)
  file(WRITE ${_probe}
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${TANSY_CLANGXX} -fsanitize=fuzzer,address ${_probe} -o ${_probe}.bin
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(TANSY_CLANG_FUZZER_WORKS ON CACHE INTERNAL "clang can link libFuzzer targets")
  else()
    set(TANSY_CLANG_FUZZER_WORKS OFF CACHE INTERNAL "clang can link libFuzzer targets")
  endif()
endif()

function(engine_demux_add_fuzzer fuzz_dir)
  set(srcs ${fuzz_dir}/FuzzTs.cpp)
  foreach(t engine_demux engine_si engine_os platform_log)
    get_target_property(files ${t} SOURCES)
    get_target_property(dir ${t} SOURCE_DIR)
    foreach(f ${files})
      if(f MATCHES "\\.(c|cc|cpp)$")
        if(NOT IS_ABSOLUTE "${f}")
          set(f "${dir}/${f}")
        endif()
        list(APPEND srcs "${f}")
      endif()
    endforeach()
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/bin/engine_demux_fuzzer)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TANSY_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${TANSY_WERROR_FLAG}
            -I${CMAKE_SOURCE_DIR}/engine -I${CMAKE_SOURCE_DIR}/platform/include ${srcs} -o ${out} -lpthread
    DEPENDS ${srcs}
    COMMENT "Building the demultiplexer fuzzer with clang"
    VERBATIM)
  add_custom_target(engine_demux_fuzzer ALL DEPENDS ${out})
  add_test(NAME engine_demux_fuzz
    COMMAND ${fuzz_dir}/run_fuzz.sh ${out} $<TARGET_FILE:tsgen> ${CMAKE_BINARY_DIR}/engine_demux_fuzz 20)
  set_tests_properties(engine_demux_fuzz PROPERTIES LABELS engine TIMEOUT 180)
endfunction()

if(TANSY_BUILD_TESTS AND TANSY_CLANGXX AND TANSY_CLANG_FUZZER_WORKS)
  # Arguments of a deferred call are read when it runs: pass the directory as text now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL engine_demux_add_fuzzer \"${CMAKE_CURRENT_LIST_DIR}\")")
elseif(TANSY_BUILD_TESTS)
  message(STATUS "no clang++ with libFuzzer: the fuzzer build of the demultiplexer is left out")
endif()
