# The libraries the agent's code links (the fuzz build finds the same).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

# toml++ is the TOML editor's second reader (core/toml/reference.cpp), in that
# one file only: its headers are heavy and nothing else needs them.
pkg_check_modules(TOMLPLUSPLUS REQUIRED tomlplusplus)
function(strell_toml_reference target source)
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS "${TOMLPLUSPLUS_CFLAGS_OTHER}" SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PRIVATE ${TOMLPLUSPLUS_LINK_LIBRARIES})
endfunction()
