# A libFuzzer build of the SD-Video fuzz entry, compiled by clang from the modules' own sources
# like the demultiplexer's (engine/demux/fuzz/Fuzz.cmake finds out whether clang can link one).
function(engine_sdvideo_add_fuzzer fuzz_dir)
  set(srcs ${fuzz_dir}/FuzzSdVideo.cpp)
  foreach(t engine_sdvideo engine_mediadata engine_base engine_os engine_containers engine_datalink engine_demux
            platform_log)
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
  set(out ${CMAKE_BINARY_DIR}/bin/engine_sdvideo_fuzzer)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TANSY_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${TANSY_WERROR_FLAG}
            -I${CMAKE_SOURCE_DIR}/engine -I${CMAKE_SOURCE_DIR}/platform/include ${srcs} -o ${out} -lpthread
    DEPENDS ${srcs}
    COMMENT "Building the SD-Video fuzzer with clang"
    VERBATIM)
  add_custom_target(engine_sdvideo_fuzzer ALL DEPENDS ${out})
  add_test(NAME engine_sdvideo_fuzz
    COMMAND ${fuzz_dir}/run_fuzz.sh ${out} $<TARGET_FILE:tsgen> $<TARGET_FILE:sdvideo>
            ${CMAKE_BINARY_DIR}/engine_sdvideo_fuzz 20)
  set_tests_properties(engine_sdvideo_fuzz PROPERTIES LABELS engine TIMEOUT 180)
endfunction()

if(TANSY_BUILD_TESTS AND TANSY_CLANGXX AND TANSY_CLANG_FUZZER_WORKS)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL engine_sdvideo_add_fuzzer \"${CMAKE_CURRENT_LIST_DIR}\")")
elseif(TANSY_BUILD_TESTS)
  message(STATUS "no clang++ with libFuzzer: the fuzzer build of the SD-Video readers is left out")
endif()
