# The clang libFuzzer build of the DSM-CC fuzz entry, made like the demultiplexer's (see
# engine/demux/fuzz/Fuzz.cmake, which also finds out whether clang can link a fuzzer).
function(engine_dsmcc_add_fuzzer fuzz_dir)
  set(srcs ${fuzz_dir}/FuzzDsmcc.cpp ${fuzz_dir}/FuzzEngineBase.cpp
    ${CMAKE_SOURCE_DIR}/engine/dsmcc/DSMCCDescriptors.cpp ${CMAKE_SOURCE_DIR}/engine/dsmcc/DSMCCSection.cpp
    ${CMAKE_SOURCE_DIR}/engine/dsmcc/DSMCCManager.cpp ${CMAKE_SOURCE_DIR}/engine/dsmcc/DSMCCJapan.cpp
    ${CMAKE_SOURCE_DIR}/engine/dsmcc/DSMCCBrazilAit.cpp ${CMAKE_SOURCE_DIR}/engine/dsmcc/DSMCCBrazil.cpp)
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
  set(out ${CMAKE_BINARY_DIR}/bin/engine_dsmcc_fuzzer)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TANSY_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${TANSY_WERROR_FLAG}
            -I${CMAKE_SOURCE_DIR}/engine -I${CMAKE_SOURCE_DIR}/platform/include ${srcs} -o ${out}
            -lz -lpthread
    DEPENDS ${srcs}
    COMMENT "Building the DSM-CC fuzzer with clang"
    VERBATIM)
  add_custom_target(engine_dsmcc_fuzzer ALL DEPENDS ${out})
  add_test(NAME engine_dsmcc_fuzz
    COMMAND ${fuzz_dir}/run_fuzz.sh ${out} $<TARGET_FILE:tsgen> ${CMAKE_BINARY_DIR}/engine_dsmcc_fuzz 20
            ${TANSY_SHARED_TESTDATA}/dsmcc/object-carousel/test-203.1.ts)
  set_tests_properties(engine_dsmcc_fuzz PROPERTIES LABELS engine TIMEOUT 180)
endfunction()

if(TANSY_BUILD_TESTS AND TANSY_CLANGXX AND TANSY_CLANG_FUZZER_WORKS)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL engine_dsmcc_add_fuzzer \"${CMAKE_CURRENT_LIST_DIR}\")")
elseif(TANSY_BUILD_TESTS)
  message(STATUS "no clang++ with libFuzzer: the fuzzer build of the DSM-CC decoders is left out")
endif()
