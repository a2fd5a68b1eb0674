# The WebGPU implementation (Dawn) the GPU path loads at run time, and how
# each copy of the library finds it. The library never links against it:
#  - in the build tree, every binary's run path names its folder, so the
#    loader's plain-name search finds it there;
#  - an install puts it in the private folder lib/vemrix/ beside
#    libvemrix.so, where the installed library looks first (it finds its own
#    folder at run time); the build tree's run path is removed on install,
#    so an installed copy refers to no path of the source or build tree.
# VEMRIX_WEBGPU_LIB, read at run time, names another file and wins over both.
include(GNUInstallDirs)

set(VEMRIX_WEBGPU_LIBRARY ${CMAKE_SOURCE_DIR}/third_party/dawn/libwebgpu_wrapper.so CACHE FILEPATH
  "The WebGPU implementation the build tree loads and an install ships (scripts/install-deps.sh fetches it)")
get_filename_component(_vemrix_webgpu_dir ${VEMRIX_WEBGPU_LIBRARY} DIRECTORY)
# Binaries made after this point (the shared library, tests, benchmarks,
# examples) carry the folder in their build-tree run path only.
list(APPEND CMAKE_BUILD_RPATH ${_vemrix_webgpu_dir})

# OPTIONAL: the file is looked for when installing, so a Dawn fetched after
# configuring is shipped too; without one the install ships none, and the
# installed library's GPU path reports unavailable unless VEMRIX_WEBGPU_LIB
# names one.
install(FILES ${VEMRIX_WEBGPU_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR}/vemrix
  RENAME libwebgpu_wrapper.so OPTIONAL
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Its licence notices go along with it: Dawn's own licence and a notice naming
# what else the library holds and under which licences (licenses/webgpu/).
install(CODE "
  if(EXISTS \"${VEMRIX_WEBGPU_LIBRARY}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/vemrix\" TYPE FILE
         FILES \"${CMAKE_SOURCE_DIR}/licenses/webgpu/LICENSE.dawn\"
               \"${CMAKE_SOURCE_DIR}/licenses/webgpu/NOTICE.webgpu\")
  endif()")
if(NOT EXISTS ${VEMRIX_WEBGPU_LIBRARY})
  message(STATUS "No WebGPU library at ${VEMRIX_WEBGPU_LIBRARY} yet (scripts/install-deps.sh fetches it)")
endif()
