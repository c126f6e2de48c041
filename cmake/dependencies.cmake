# The libraries the agent's code links (the fuzz build finds the same).
find_package(Threads REQUIRED)
# The program's own build carries the C++ libraries it uses (Boost's, fmt,
# toml++) and Opus in itself: each shared library costs a process about
# 100-300 KB resident for its symbol tables, relocations and the pages
# around the little of it that runs, which the supervisor pays as well.
if(STRELL_SELF_CONTAINED)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
if(STRELL_SELF_CONTAINED)
  find_library(OPUS_ARCHIVE NAMES libopus.a HINTS ${OPUS_LIBRARY_DIRS} REQUIRED)
  set_target_properties(PkgConfig::OPUS PROPERTIES INTERFACE_LINK_LIBRARIES ${OPUS_ARCHIVE})
endif()
find_package(fmt REQUIRED)
if(STRELL_SELF_CONTAINED)
  set(STRELL_FMT fmt::fmt-header-only)
  # Everywhere, so that every file sees fmt the same way as the shared
  # precompiled header.
  add_compile_definitions(FMT_HEADER_ONLY=1)
else()
  set(STRELL_FMT fmt::fmt)
endif()

# toml++ is the TOML editor's second reader (core/toml/reference.cpp), in that
# one file only: its headers are heavy and nothing else needs them.
pkg_check_modules(TOMLPLUSPLUS REQUIRED tomlplusplus)
function(strell_toml_reference target source)
  if(STRELL_SELF_CONTAINED)
    set(options -DTOML_HEADER_ONLY=1)
  else()
    set(options ${TOMLPLUSPLUS_CFLAGS_OTHER})
    target_link_libraries(${target} PRIVATE ${TOMLPLUSPLUS_LINK_LIBRARIES})
  endif()
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS "${options}" SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
