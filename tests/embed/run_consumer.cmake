# Builds and runs the consumer project. MODE install: the build tree is
# installed to a fresh prefix, then the consumer is built with find_package and,
# in C only, with pkg-config. MODE subdirectory: the consumer adds the source tree.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  foreach(f include/torv/torv.h include/torv/torv_version.h bin/torv)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "cmake --install left out ${f}")
    endif()
  endforeach()
  # The installed program finds the installed library by itself.
  run(${prefix}/bin/torv help)

  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/find_package -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
  run(${WORK_DIR}/find_package/consumer)

  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  file(GLOB_RECURSE pc_file ${prefix}/*/torv.pc)
  if(NOT pc_file)
    message(FATAL_ERROR "cmake --install left out torv.pc")
  endif()
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs torv OUTPUT_VARIABLE flags RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir torv OUTPUT_VARIABLE libdir
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${libdir})
    message(FATAL_ERROR "pkg-config --cflags --libs torv: ${flags} (libdir ${libdir})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer_pc
    ${flags} -lm -Wl,-rpath,${libdir})
  run(${WORK_DIR}/consumer_pc)
else()
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DTORV_SOURCE_DIR=${SOURCE_DIR} -DTORV_BUILD_TOOLS=OFF)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 8)
  run(${WORK_DIR}/build/consumer)
endif()
