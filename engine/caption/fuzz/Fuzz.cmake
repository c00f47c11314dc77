# A libFuzzer build of the caption fuzz entry, compiled by clang from the modules' own sources
# once every directory is configured (the demultiplexer's fuzz setup finds clang and probes it).
function(engine_caption_add_fuzzer fuzz_dir)
  if(NOT TANSY_CLANGXX OR NOT TANSY_CLANG_FUZZER_WORKS)
    return()
  endif()
  set(srcs ${fuzz_dir}/FuzzCaption.cpp)
  foreach(t engine_caption engine_base engine_containers engine_datalink engine_demux engine_os platform_log)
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
  set(out ${CMAKE_BINARY_DIR}/bin/engine_caption_fuzzer)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TANSY_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${TANSY_WERROR_FLAG}
            -I${CMAKE_SOURCE_DIR}/engine -I${CMAKE_SOURCE_DIR}/platform/include ${srcs} -o ${out} -lpthread
    DEPENDS ${srcs}
    COMMENT "Building the caption fuzzer with clang"
    VERBATIM)
  add_custom_target(engine_caption_fuzzer ALL DEPENDS ${out})
  add_test(NAME engine_caption_fuzz
    COMMAND ${fuzz_dir}/run_fuzz.sh ${out} ${TANSY_SHARED_TESTDATA}/captions/libaribcaption
            ${CMAKE_BINARY_DIR}/engine_caption_fuzz 15)
  set_tests_properties(engine_caption_fuzz PROPERTIES LABELS engine TIMEOUT 180)
endfunction()

if(TANSY_BUILD_TESTS)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL engine_caption_add_fuzzer \"${CMAKE_CURRENT_LIST_DIR}\")")
endif()
