# The armhf module and tool must load on C libraries older than the
# toolchain's (2.17): a header of .symver directives, force-included into
# their sources, binds each C library import to a version that 2.17
# defines (see the header). Tests keep the toolchain's defaults.
set(TQSER_OLD_GLIBC OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(TQSER_OLD_GLIBC ON)
endif()

function(tqser_bind_old_glibc target)
  if(NOT TQSER_OLD_GLIBC)
    return()
  endif()
  target_compile_options(${target} PRIVATE
    "SHELL:-include \"${PROJECT_SOURCE_DIR}/compat/GlibcCompat.h\"")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # The start file's __libc_start_main@GLIBC_2.34 goes through a shim;
    # dl* and pthread_* are bound to the libraries that held them before
    # 2.34, so those must be needed even where libc answers today.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/compat/LibcStart.c)
    # (By file name: today's libdl.a and libpthread.a are empty stand-ins.)
    target_link_libraries(${target} PRIVATE
      "-Wl,--push-state,--no-as-needed" -l:libdl.so.2 -l:libpthread.so.0 "-Wl,--pop-state")
  endif()
endfunction()
