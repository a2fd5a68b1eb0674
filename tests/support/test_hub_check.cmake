# Run through vemrix_test_hub: the child sees the hub address and a scratch
# cache, and the hub answers at a catalogue address of an encoder and of a
# decoder.
foreach(_var VEMRIX_HUB_URL VEMRIX_CACHE_DIR)
  if("$ENV{${_var}}" STREQUAL "")
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "$ENV{VEMRIX_CACHE_DIR}")
  message(FATAL_ERROR "the cache $ENV{VEMRIX_CACHE_DIR} is not a directory")
endif()
foreach(_path
    sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json
    Qwen/Qwen2.5-0.5B-Instruct/resolve/main/config.json)
  file(DOWNLOAD "$ENV{VEMRIX_HUB_URL}/${_path}" "$ENV{VEMRIX_CACHE_DIR}/probe.json" STATUS _status)
  list(GET _status 0 _code)
  if(NOT _code EQUAL 0)
    message(FATAL_ERROR "${_path}: ${_status}")
  endif()
endforeach()
