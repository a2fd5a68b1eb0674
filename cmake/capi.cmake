# The C library's export list, its C test program, the export check and the
# install rules (header, library, CMake package, pkg-config file).

# Only the names in src/capi/exports.txt leave libvemrix.so.
set(VEMRIX_EXPORTS_FILE ${CMAKE_SOURCE_DIR}/src/capi/exports.txt)
file(STRINGS ${VEMRIX_EXPORTS_FILE} _vemrix_exports)
set(_vemrix_version_script "{\n  global:\n")
foreach(_sym ${_vemrix_exports})
  string(APPEND _vemrix_version_script "    ${_sym};\n")
endforeach()
string(APPEND _vemrix_version_script "  local: *;\n};\n")
file(WRITE ${CMAKE_BINARY_DIR}/generated/vemrix.map "${_vemrix_version_script}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VEMRIX_EXPORTS_FILE})
target_link_options(vemrix PRIVATE "-Wl,--version-script=${CMAKE_BINARY_DIR}/generated/vemrix.map")
set_property(TARGET vemrix APPEND PROPERTY LINK_DEPENDS ${CMAKE_BINARY_DIR}/generated/vemrix.map)
target_include_directories(vemrix PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)

if(VEMRIX_BUILD_TESTS)
  # The GoogleTest folder tests/capi links the boundary's objects directly.
  function(_vemrix_capi_link_unit_tests)
    if(TARGET test_capi)
      target_link_libraries(test_capi PRIVATE vemrix_capi_objects)
    endif()
  endfunction()
  cmake_language(DEFER CALL _vemrix_capi_link_unit_tests)

  # A C11 program that sees only vemrix.h and links only libvemrix.so.
  add_executable(test_capi_c tests/capi/capi_c_test.c)
  set_target_properties(test_capi_c PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_link_libraries(test_capi_c PRIVATE vemrix Threads::Threads m)
  target_compile_definitions(test_capi_c PRIVATE VEMRIX_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  if(VEMRIX_SANITIZE)
    # The sanitized library needs the C++ half of the sanitizer runtime.
    set_target_properties(test_capi_c PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  add_test(NAME capi_c COMMAND test_capi_c)
  add_test(NAME capi_c_forced_stop COMMAND test_capi_c forced-stop)
  set_tests_properties(capi_c_forced_stop PROPERTIES ENVIRONMENT
    "VEMRIX_FORCE_PANIC=vemrix_init,vemrix_cancel_token_new,vemrix_string_free")
  add_test(NAME capi_c_forced_stop_non_string COMMAND test_capi_c forced-stop-non-string)
  set_tests_properties(capi_c_forced_stop_non_string PROPERTIES ENVIRONMENT
    "VEMRIX_FORCE_PANIC=vemrix_init,non-string")

  # vemrix_add_capi_c_test(FAMILY [SUFFIX NAME] [ARGS ARG...] [ENV VAR=VALUE...]):
  # the C11 program tests/capi/c/FAMILY_test.c, built once as test_capi_c_FAMILY
  # (it includes only vemrix.h and links only libvemrix), registered as the
  # test capi_c_FAMILY[_NAME] run through the loopback hub launcher
  # vemrix_test_hub with ARGS on its command line and ENV in its environment;
  # the program sees the test data folder as VEMRIX_TEST_DATA_DIR.
  # Every tests/capi/c/*_test.c is registered once without arguments; call
  # this for further runs of a program.
  function(vemrix_add_capi_c_test FAMILY)
    cmake_parse_arguments(PARSE_ARGV 1 _c "" "SUFFIX" "ARGS;ENV")
    set(_exe test_capi_c_${FAMILY})
    if(NOT TARGET ${_exe})
      add_executable(${_exe} ${CMAKE_SOURCE_DIR}/tests/capi/c/${FAMILY}_test.c)
      set_target_properties(${_exe} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
      target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/capi/c)
      target_compile_definitions(${_exe} PRIVATE VEMRIX_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
      target_link_libraries(${_exe} PRIVATE vemrix Threads::Threads m)
      if(VEMRIX_SANITIZE)
        set_target_properties(${_exe} PROPERTIES LINKER_LANGUAGE CXX)
      endif()
    endif()
    set(_name capi_c_${FAMILY})
    if(_c_SUFFIX)
      set(_name ${_name}_${_c_SUFFIX})
    endif()
    add_test(NAME ${_name} COMMAND vemrix_test_hub $<TARGET_FILE:${_exe}> ${_c_ARGS})
    set_tests_properties(${_name} PROPERTIES TIMEOUT 600)
    if(_c_ENV)
      set_tests_properties(${_name} PROPERTIES ENVIRONMENT "${_c_ENV}")
    endif()
  endfunction()
  file(GLOB _vemrix_capi_c_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/capi/c/*_test.c)
  foreach(_src ${_vemrix_capi_c_tests})
    get_filename_component(_family ${_src} NAME_WE)
    string(REGEX REPLACE "_test$" "" _family ${_family})
    vemrix_add_capi_c_test(${_family})
  endforeach()
  # Chat: internal stops inside the chat exports.
  vemrix_add_capi_c_test(chat SUFFIX forced_stop ARGS forced-stop ENV
    "VEMRIX_FORCE_PANIC=vemrix_chat_send,vemrix_chat_stream,vemrix_chat_model_name,vemrix_chat_conversation_clear,vemrix_chat_free")
  vemrix_add_capi_c_test(embedder SUFFIX forced_stop ARGS forced-stop ENV
    "VEMRIX_FORCE_PANIC=vemrix_embedder_new,vemrix_embedder_encode,vemrix_embedder_encode_batch,vemrix_embedder_similarity,vemrix_embedder_dim,vemrix_embedder_free")
  vemrix_add_capi_c_test(classifier SUFFIX forced_stop ARGS forced-stop ENV
    "VEMRIX_FORCE_PANIC=vemrix_classifier_new,vemrix_classifier_classify,vemrix_classifier_labels,vemrix_classifier_num_labels,vemrix_classifier_free,vemrix_class_results_free")
  vemrix_add_capi_c_test(reranker SUFFIX forced_stop ARGS forced-stop ENV
    "VEMRIX_FORCE_PANIC=vemrix_reranker_new,vemrix_reranker_score,vemrix_reranker_rerank,vemrix_reranker_rerank_top_k,vemrix_reranker_free,vemrix_rerank_results_free")
  vemrix_add_capi_c_test(indexer SUFFIX forced_stop ARGS forced-stop ENV
    "VEMRIX_FORCE_PANIC=vemrix_indexer_new,vemrix_indexer_dimension,vemrix_searcher_search_with_options,vemrix_searcher_has_reranker")
  # The task families on device 1. Sanitized runs use the software Vulkan
  # driver alone: hardware drivers deadlock under the sanitizer's
  # interceptors while the loader enumerates them.
  set(_vemrix_gpu_env "")
  if(VEMRIX_SANITIZE AND EXISTS /usr/share/vulkan/icd.d/lvp_icd.json)
    set(_vemrix_gpu_env VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.json)
  endif()
  foreach(_family embedder classifier reranker)
    vemrix_add_capi_c_test(${_family} SUFFIX gpu ARGS gpu ENV ${_vemrix_gpu_env})
  endforeach()
  vemrix_add_capi_c_test(embedder SUFFIX quiet ARGS quiet)

  add_test(NAME capi_exports
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:vemrix> -DEXPORTS=${VEMRIX_EXPORTS_FILE}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_exports.cmake)
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
install(TARGETS vemrix EXPORT vemrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/vemrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT vemrixTargets NAMESPACE vemrix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vemrix)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/vemrixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/vemrixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vemrix)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/vemrixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/vemrixConfig.cmake
  ${CMAKE_BINARY_DIR}/generated/vemrixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vemrix)
# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH VEMRIX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/vemrix.pc.in ${CMAKE_BINARY_DIR}/generated/vemrix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/vemrix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(VEMRIX_BUILD_TESTS AND NOT VEMRIX_SANITIZE)
  # The installed copy serves a C program through find_package and pkg-config.
  add_test(NAME capi_install
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/capi_install_check -DHUB=$<TARGET_FILE:vemrix_test_hub>
            -P ${CMAKE_SOURCE_DIR}/cmake/check_install.cmake)
endif()

# The boundary benchmark (bench_capi) calls the exported functions of the
# shared library.
function(_vemrix_capi_link_bench)
  if(TARGET vemrix_bench)
    target_link_libraries(vemrix_bench PRIVATE vemrix)
  endif()
endfunction()
cmake_language(DEFER CALL _vemrix_capi_link_bench)
