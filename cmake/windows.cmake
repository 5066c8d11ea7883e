# What the Windows build holds: core's shared vocabulary, the drive and ejection layer, the
# single-instance lock, the process starts of the maintenance tasks, and their tests. The
# engine, workflow, reports and window host stay out: they need libraries (OpenSSL, ICU,
# SQLite, libcurl, GTK) that Debian does not build for Windows.
find_package(Threads REQUIRED)

# nlohmann/json is headers only: the host's copy serves the cross build as it is, through a
# folder that holds nothing else (the host's /usr/include would bring glibc's headers along).
set(VELDAN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${VELDAN_HOST_HEADERS})
if(NOT EXISTS ${VELDAN_HOST_HEADERS}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${VELDAN_HOST_HEADERS}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${VELDAN_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

add_subdirectory(core)
add_subdirectory(devices)
add_subdirectory(maintenance)
add_library(veldan_desktop_windows desktop/win32_single_instance.cpp)
target_link_libraries(veldan_desktop_windows PUBLIC veldan_core PRIVATE user32)

if(BUILD_TESTING)
  # Debian ships GoogleTest's source for exactly this: building it with another compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_subdirectory(tests/windows)
endif()
