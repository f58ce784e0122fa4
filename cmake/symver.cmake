# The armhf module must load on C libraries older than the toolchain's: a
# header of .symver directives, force-included into the module's sources,
# binds its C library imports to their oldest versions (see the header).
# Tests and tools keep the toolchain's defaults.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_compile_options(tqSer PRIVATE
    "SHELL:-include \"${PROJECT_SOURCE_DIR}/src/GlibcCompat.h\"")
endif()
