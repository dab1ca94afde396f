# The PipeWire endpoints of the audio host, built only where libpipewire is found; the host builds
# and runs without them.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBPIPEWIRE QUIET IMPORTED_TARGET libpipewire-0.3)
endif()
if(LIBPIPEWIRE_FOUND)
  add_library(ostrel_pipewire_backend STATIC ${CMAKE_CURRENT_LIST_DIR}/pipewire_backend.cpp)
  target_include_directories(ostrel_pipewire_backend PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(ostrel_pipewire_backend PRIVATE PkgConfig::LIBPIPEWIRE ostrel_common)
  target_compile_options(ostrel_pipewire_backend PRIVATE -Wpedantic -Wshadow -Wconversion)

  add_library(ostrel_pipewire_endpoints STATIC ${CMAKE_CURRENT_LIST_DIR}/pipewire_endpoints.cpp)
  target_link_libraries(ostrel_pipewire_endpoints PUBLIC ostrel_audio_host PRIVATE ostrel_pipewire_backend)
  target_compile_options(ostrel_pipewire_endpoints PRIVATE -Wpedantic -Wshadow -Wconversion)

  target_link_libraries(audiodg PRIVATE ostrel_pipewire_endpoints)
  target_compile_definitions(audiodg PRIVATE OSTREL_HAVE_PIPEWIRE=1)
endif()
