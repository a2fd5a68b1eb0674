# Embeds every WGSL source under src/ into vemrix_core as a string table
# (path relative to src/ -> source text), so kernels compile their shaders
# from the library itself. Included by the root CMakeLists.txt after
# vemrix_core is defined; also run in script mode to generate the table.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DWGSL_ROOT=... -DWGSL_OUT=... -DWGSL_FILES=a|b -P wgsl.cmake
  string(REPLACE "|" ";" WGSL_FILES "${WGSL_FILES}")
  set(_body "// Generated from the WGSL sources under src/; do not edit.\n")
  string(APPEND _body "#include <cstddef>\n#include \"engine/gpu/device/wgsl_sources.h\"\n\n")
  string(APPEND _body "namespace vemrix {\n\nconst WgslSourceEntry kWgslSources[] = {\n")
  set(_count 0)
  foreach(_f ${WGSL_FILES})
    file(RELATIVE_PATH _rel ${WGSL_ROOT} ${_f})
    file(READ ${_f} _text)
    string(APPEND _body "  {\"${_rel}\", R\"vemrix_wgsl(${_text})vemrix_wgsl\"},\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
  if(_count EQUAL 0)
    string(APPEND _body "  {nullptr, nullptr},\n")
  endif()
  string(APPEND _body "};\n\nconst size_t kWgslSourceCount = ${_count};\n\n}  // namespace vemrix\n")
  set(_tmp "${WGSL_OUT}.tmp")
  file(WRITE ${_tmp} "${_body}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_tmp} ${WGSL_OUT})
  file(REMOVE ${_tmp})
  return()
endif()

file(GLOB_RECURSE VEMRIX_WGSL_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.wgsl)
list(SORT VEMRIX_WGSL_FILES)
string(REPLACE ";" "|" _wgsl_file_arg "${VEMRIX_WGSL_FILES}")
set(_wgsl_out ${CMAKE_BINARY_DIR}/generated/vemrix_wgsl_sources.cpp)
add_custom_command(
  OUTPUT ${_wgsl_out}
  COMMAND ${CMAKE_COMMAND} -DWGSL_ROOT=${CMAKE_SOURCE_DIR}/src -DWGSL_OUT=${_wgsl_out}
          "-DWGSL_FILES=${_wgsl_file_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/wgsl.cmake
  DEPENDS ${VEMRIX_WGSL_FILES} ${CMAKE_SOURCE_DIR}/cmake/wgsl.cmake
  COMMENT "Embedding WGSL sources"
  VERBATIM)
# An object library of its own: a custom command waits for every dependency of
# the target it belongs to, and every object of that target waits for the
# command's output; inside vemrix_core it held the library's compiles back
# until the fuzzed objects were all built.
add_library(vemrix_wgsl OBJECT ${_wgsl_out})
_vemrix_core_settings(vemrix_wgsl)
target_sources(vemrix_core PRIVATE $<TARGET_OBJECTS:vemrix_wgsl>)

