# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DHUB=vemrix_test_hub] -P check_install.cmake
# Installs the library into WORK_DIR, then builds and runs the C examples
# against that copy, once through find_package(vemrix) and once through pkg-config.
# With HUB (the tests' loopback hub launcher) the task examples run too,
# against the tiny test models. Then the installed copy must stand on its
# own: no path of the source or build tree in the library, and the GPU path
# served by the WebGPU library the install put beside it, after the whole
# prefix was moved elsewhere (VEMRIX_ALLOW_NO_GPU=1 lets a machine without a
# usable adapter skip the GPU run).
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
  # The example's GPU road (VEMRIX_ALLOW_NO_GPU=1: a machine without a usable
  # adapter may refuse it, with code 6 only).
  execute_process(COMMAND ${HUB} ${WORK_DIR}/examples/embed --gpu RESULT_VARIABLE _rc
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    string(FIND "${_err}" "VEMRIX_ERROR_GPU_UNAVAILABLE" _refused)
    if(NOT "$ENV{VEMRIX_ALLOW_NO_GPU}" STREQUAL "1" OR _refused EQUAL -1)
      message(FATAL_ERROR "examples/embed --gpu failed:\n${_out}\n${_err}")
    endif()
  elseif(NOT _out MATCHES "on the GPU")
    message(FATAL_ERROR "examples/embed --gpu did not run on the GPU:\n${_out}")
  endif()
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

# ---- the installed copy on its own ------------------------------------------
# No path of the source or build tree (the checkout's Dawn folder is often a
# link: its target counts too). Debug sections, when the build has them,
# name the sources as usual and are left out of the search.
file(GLOB _installed_lib ${_libdir}/libvemrix.so.*.*.*)
set(_searched ${WORK_DIR}/libvemrix_searched.so)
find_program(_objcopy objcopy)
if(_objcopy)
  _run(${_objcopy} --strip-debug ${_installed_lib} ${_searched})
else()
  configure_file(${_installed_lib} ${_searched} COPYONLY)
endif()
set(_tree_paths ${SOURCE_DIR} ${BUILD_DIR} third_party/dawn)
foreach(_p ${SOURCE_DIR} ${BUILD_DIR} ${SOURCE_DIR}/third_party/dawn)
  get_filename_component(_real ${_p} REALPATH)
  list(APPEND _tree_paths ${_real})
endforeach()
list(REMOVE_DUPLICATES _tree_paths)
foreach(_p ${_tree_paths})
  execute_process(COMMAND grep -c -a -F -e ${_p} ${_searched} OUTPUT_VARIABLE _hits
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "the installed ${_installed_lib} holds the path ${_p}")
  endif()
endforeach()

# The prefix moved away from where it was installed: only the library's own
# location leads to its WebGPU library.
set(_moved ${WORK_DIR}/moved)
file(RENAME ${_prefix} ${_moved})
string(REPLACE "${_prefix}" "${_moved}" _libdir "${_libdir}")
_run(cc -std=c11 -I${_moved}/include "-DVEMRIX_TEST_DATA_DIR=\"${SOURCE_DIR}/tests/data\""
     ${SOURCE_DIR}/tests/capi/c/installed_gpu.c -L${_libdir}
     -lvemrix -lm -Wl,-rpath,${_libdir} -o ${WORK_DIR}/installed_gpu)
set(_model ${SOURCE_DIR}/tests/data/encoders/minilm)
set(_private ${_libdir}/vemrix/libwebgpu_wrapper.so)
# installed_gpu MODE: runs with neither VEMRIX_WEBGPU_LIB nor
# LD_LIBRARY_PATH; sets _code, _mapped (the WebGPU library the process
# mapped, "none" for none) and _gpu_rc.
macro(_installed_gpu _mode)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=VEMRIX_WEBGPU_LIB --unset=LD_LIBRARY_PATH
                  ${WORK_DIR}/installed_gpu ${_model} ${_mode}
                  RESULT_VARIABLE _gpu_rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX MATCH "code: (-?[0-9]+)" _m "${_out}")
  set(_code "${CMAKE_MATCH_1}")
  string(REGEX MATCH "webgpu: ([^\n]*)" _m "${_out}")
  set(_mapped "${CMAKE_MATCH_1}")
  if(_code STREQUAL "" OR _mapped STREQUAL "")
    message(FATAL_ERROR "installed_gpu ${_mode} failed (${_gpu_rc}):\n${_out}\n${_err}")
  endif()
endmacro()
if(NOT EXISTS ${_private})
  if("$ENV{VEMRIX_ALLOW_NO_GPU}" STREQUAL "1")
    message(STATUS "the build has no WebGPU library to install: GPU run skipped")
    return()
  endif()
  message(FATAL_ERROR "the install put no WebGPU library at ${_private}")
endif()
# The licence notices that must go along with the WebGPU library: Dawn's own
# licence (not the bare Apache template of the npm package) and the notice
# of what else it contains; and vemrix's own licence.
foreach(_notice LICENSE.dawn NOTICE.webgpu)
  if(NOT EXISTS ${_libdir}/vemrix/${_notice})
    message(FATAL_ERROR "the install put the WebGPU library but not ${_libdir}/vemrix/${_notice}")
  endif()
endforeach()
file(READ ${_libdir}/vemrix/LICENSE.dawn _text)
if(NOT _text MATCHES "The Dawn & Tint Authors" OR _text MATCHES "\\[yyyy\\]")
  message(FATAL_ERROR "${_libdir}/vemrix/LICENSE.dawn is not Dawn's licence")
endif()
file(READ ${_libdir}/vemrix/NOTICE.webgpu _text)
foreach(_part "Dawn" "Abseil" "SPIRV-Tools" "SPIRV-Headers" "Vulkan-Headers" "PartitionAlloc"
              "bun-webgpu" "Apache License" "BSD 3-Clause")
  string(FIND "${_text}" "${_part}" _at)
  if(_at EQUAL -1 OR _text MATCHES "\\[yyyy\\]")
    message(FATAL_ERROR "${_libdir}/vemrix/NOTICE.webgpu does not name ${_part} or is a template")
  endif()
endforeach()
file(GLOB_RECURSE _own_licence ${_moved}/share/doc/*/LICENSE)
if(NOT _own_licence)
  message(FATAL_ERROR "the install put no LICENSE of vemrix under share/doc")
endif()
_installed_gpu(gpu)
if(_gpu_rc EQUAL 2 AND "$ENV{VEMRIX_ALLOW_NO_GPU}" STREQUAL "1")
  message(STATUS "no usable GPU adapter: GPU run skipped")
elseif(NOT _gpu_rc EQUAL 0)
  message(FATAL_ERROR "the installed copy's GPU embedding failed (${_gpu_rc}):\n${_out}\n${_err}")
else()
  get_filename_component(_private_real ${_private} REALPATH)
  if(NOT _mapped STREQUAL _private_real)
    message(FATAL_ERROR "the installed copy loaded ${_mapped}, not its own ${_private_real}")
  endif()
endif()
# Without its own copy the installed library finds none of the build tree's:
# the GPU is unavailable (or, on a machine with a system-wide one, whatever
# it loads lies outside the source and build trees).
file(REMOVE ${_private})
_installed_gpu(report)
if(_mapped STREQUAL "none")
  if(NOT _code EQUAL 6)
    message(FATAL_ERROR "without a WebGPU library device 1 gave ${_code}, expected 6:\n${_out}\n${_err}")
  endif()
  # The warning says why and names the file the library looked for first.
  string(FIND "${_err}" "no WebGPU library could be loaded" _why)
  string(FIND "${_err}" "${_private}" _named)
  if(_why EQUAL -1 OR _named EQUAL -1)
    message(FATAL_ERROR "without a WebGPU library no warning named ${_private}:\n${_err}")
  endif()
else()
  foreach(_p ${_tree_paths})
    string(FIND "${_mapped}" "${_p}" _at)
    if(NOT _at EQUAL -1)
      message(FATAL_ERROR "without its own copy the installed library loaded ${_mapped}")
    endif()
  endforeach()
endif()
message(STATUS "installed copy runs the GPU path on its own WebGPU library")
