# The installed application is one folder (`cmake --install build --prefix DIR`): programs in bin/,
# the shipped libraries in lib/, the codex program and the models in resources/, and the release
# file at the top. tools/pack-release.sh packs and signs such a folder as an update.

install(FILES ${CMAKE_BINARY_DIR}/lib/libonnxruntime.so ${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1
              ${CMAKE_BINARY_DIR}/lib/libonnxruntime_providers_shared.so
        DESTINATION lib)

# The build tree's resources are links into the unpacked packages; the install holds real copies.
# Links between resources (codex -> codex-vendor/bin/codex) stay links.
file(GLOB _resources LIST_DIRECTORIES true ${TORVANE_RESOURCE_DIR}/*)
foreach(_entry IN LISTS _resources)
  get_filename_component(_name ${_entry} NAME)
  if(IS_SYMLINK ${_entry})
    file(READ_SYMLINK ${_entry} _target)
    if(NOT IS_ABSOLUTE ${_target})
      install(FILES ${_entry} DESTINATION resources)
      continue()
    endif()
  endif()
  file(REAL_PATH ${_entry} _real)
  if(IS_DIRECTORY ${_real})
    install(DIRECTORY ${_real}/ DESTINATION resources/${_name} USE_SOURCE_PERMISSIONS)
  else()
    install(FILES ${_real} DESTINATION resources RENAME ${_name})
  endif()
endforeach()
