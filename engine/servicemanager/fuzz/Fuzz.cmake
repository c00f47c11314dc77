# The clang libFuzzer build of the services fuzz entry, made like the demultiplexer's (see
# engine/demux/fuzz/Fuzz.cmake, which also finds out whether clang can link a fuzzer): compiled
# from the engine modules' own sources and run briefly as a test.
function(engine_services_add_fuzzer fuzz_dir)
  set(srcs ${fuzz_dir}/FuzzServices.cpp)
  foreach(t engine_tansy engine_servicemanager engine_epg engine_scan engine_base engine_containers engine_demux
            engine_si engine_os engine_mediadata engine_caption engine_dsmcc engine_sdvideo engine_datalink platform_log)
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
  set(out ${CMAKE_BINARY_DIR}/bin/engine_services_fuzzer)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TANSY_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${TANSY_WERROR_FLAG}
            -I${CMAKE_SOURCE_DIR}/engine -I${CMAKE_SOURCE_DIR}/platform/include ${srcs} -o ${out} -lpthread -lz
    DEPENDS ${srcs}
    COMMENT "Building the services fuzzer with clang"
    VERBATIM)
  add_custom_target(engine_services_fuzzer ALL DEPENDS ${out})
  add_test(NAME engine_services_fuzz
    COMMAND ${fuzz_dir}/run_fuzz.sh ${out} $<TARGET_FILE:tsgen> ${CMAKE_BINARY_DIR}/engine_services_fuzz 20)
  set_tests_properties(engine_services_fuzz PROPERTIES LABELS engine TIMEOUT 180)
endfunction()

if(TANSY_BUILD_TESTS AND TANSY_CLANGXX AND TANSY_CLANG_FUZZER_WORKS)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL engine_services_add_fuzzer \"${CMAKE_CURRENT_LIST_DIR}\")")
elseif(TANSY_BUILD_TESTS)
  message(STATUS "no clang++ with libFuzzer: the fuzzer build of the services callbacks is left out")
endif()
