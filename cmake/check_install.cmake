# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DHUB=vemrix_test_hub] -P check_install.cmake
# Installs the library into WORK_DIR, then builds and runs the C examples
# against that copy, once through find_package(vemrix) and once through pkg-config.
# With HUB (the tests' loopback hub launcher) the task examples run too,
# against the tiny test models.
file(REMOVE_RECURSE ${WORK_DIR})
function(_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${_out}\n${_err}")
  endif()
endfunction()
set(_prefix ${WORK_DIR}/prefix)
_run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix} --component Unspecified)
_run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/c -B ${WORK_DIR}/examples -G Ninja
     -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_BUILD_TYPE=Release)
_run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples)
_run(${WORK_DIR}/examples/basics)
if(HUB)
  foreach(_example embed classify rerank chat)
    _run(${HUB} ${WORK_DIR}/examples/${_example})
  endforeach()
endif()
# pkg-config: the .pc file of the installed copy.
file(GLOB_RECURSE _pc ${_prefix}/*/vemrix.pc)
get_filename_component(_pcdir "${_pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pcdir})
execute_process(COMMAND pkg-config --cflags --libs vemrix OUTPUT_VARIABLE _flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know the installed vemrix")
endif()
separate_arguments(_flags UNIX_COMMAND "${_flags}")
get_filename_component(_libdir "${_pc}" DIRECTORY)
get_filename_component(_libdir "${_libdir}" DIRECTORY)
_run(cc -std=c11 ${SOURCE_DIR}/examples/c/basics.c ${_flags} -Wl,-rpath,${_libdir}
     -o ${WORK_DIR}/basics_pkgconfig)
_run(${WORK_DIR}/basics_pkgconfig)
message(STATUS "installed copy builds and runs the C examples")
