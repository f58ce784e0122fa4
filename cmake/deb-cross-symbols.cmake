# dpkg-shlibdeps for a cross build. The target's libraries on the build
# machine come from Debian's -cross packages, whose shlibs files name the
# newest version (libc6:armhf (>= 2.36)) and which carry no symbols files,
# so Depends would ask for far more than the binaries use. Instead
# dpkg-shlibdeps is pointed (-l) at private copies of those libraries under a
# root with a DEBIAN/symbols file: a library that no installed package owns
# is looked up in the symbols file of the root it lies in. That file maps
# each symbol version the library defines to the first release with it, by
# the rule Debian's own symbols files follow: GLIBC_x.y -> libc6 x.y; for the
# C++ and GCC runtimes the release each version node has in Debian's
# symbols files of the same package (a node is the same set of symbols on
# every architecture).
set(TQSER_DEB_SHLIBS_ROOT ${CMAKE_BINARY_DIR}/deb-shlibs)
set(symbols "")
find_program(TQSER_DPKG_QUERY dpkg-query)
# libdl and libpthread: the armhf tool names them as needed for C libraries
# before 2.34 (cmake/symver.cmake). The loader: on ARM it defines the stack
# protector's canary, so the binaries name it as needed.
foreach(entry "libc.so.6=libc6" "libm.so.6=libc6" "libdl.so.2=libc6" "libpthread.so.0=libc6"
              "ld-linux-armhf.so.3=libc6"
              "libstdc++.so.6=libstdc++6" "libgcc_s.so.1=libgcc-s1")
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 soname)
  list(GET entry 1 package)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${soname}
    OUTPUT_VARIABLE lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${lib}" OR NOT EXISTS "${lib}")
    message(WARNING "${soname} of the target not found: Depends of the packages will lack it")
    continue()
  endif()
  file(REAL_PATH ${lib} lib)
  file(MAKE_DIRECTORY ${TQSER_DEB_SHLIBS_ROOT}/lib)
  configure_file(${lib} ${TQSER_DEB_SHLIBS_ROOT}/lib/${soname} COPYONLY)

  # Version node -> release: from the symbols file of the -cross package
  # where it has one (real data of the target), else from the build
  # machine's package.
  set(known "")
  if(TQSER_DPKG_QUERY AND NOT package STREQUAL "libc6")
    foreach(owner ${package}-${TQSER_DEB_ARCH}-cross ${package})
      execute_process(COMMAND ${TQSER_DPKG_QUERY} --control-path ${owner} symbols
        OUTPUT_VARIABLE owner_symbols OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(owner_symbols AND EXISTS "${owner_symbols}")
        file(STRINGS ${owner_symbols} lines REGEX "^ [A-Z][A-Z0-9_.]*@[A-Z][A-Z0-9_.]* ")
        list(APPEND known ${lines})
      endif()
    endforeach()
  endif()

  execute_process(COMMAND ${CMAKE_READELF} --version-info --wide ${lib} OUTPUT_VARIABLE info)
  # (The loader needs no other object: it has no needs section.)
  string(REGEX MATCH "Version definition section.*" defs "${info}")
  string(FIND "${defs}" "Version needs section" needs)
  if(needs GREATER -1)
    string(SUBSTRING "${defs}" 0 ${needs} defs)
  endif()
  string(REGEX MATCHALL "Name: [A-Za-z0-9_.]+" nodes "${defs}")
  set(releases "")
  foreach(node IN LISTS nodes)
    string(REPLACE "Name: " "" node ${node})
    set(release "")
    if(package STREQUAL "libc6" AND node MATCHES "^GLIBC_([0-9][0-9.]*)$")
      set(release ${CMAKE_MATCH_1})
    else()
      foreach(line IN LISTS known)
        if(line MATCHES "^ ${node}@${node} ([^ ]+)")
          set(release ${CMAKE_MATCH_1})
          break()
        endif()
      endforeach()
    endif()
    if(release)
      string(APPEND releases "${node} ${release}\n")
    endif()
  endforeach()
  # dpkg-shlibdeps matches imports against listed symbols only (patterns
  # are for dpkg-gensymbols): one line per symbol the library defines.
  file(WRITE ${TQSER_DEB_SHLIBS_ROOT}/releases "${releases}")
  execute_process(COMMAND ${CMAKE_OBJDUMP} -T ${lib} OUTPUT_FILE ${TQSER_DEB_SHLIBS_ROOT}/dynsyms)
  execute_process(COMMAND awk "
      FNR == NR { release[$1] = $2; next }
      index($0, \"*UND*\") == 0 && NF >= 6 { v = $(NF-1); gsub(/[()]/, \"\", v); if (v in release) print \" \" $NF \"@\" v \" \" release[v] }"
    ${TQSER_DEB_SHLIBS_ROOT}/releases ${TQSER_DEB_SHLIBS_ROOT}/dynsyms
    OUTPUT_VARIABLE lines RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR lines STREQUAL "")
    message(WARNING "no versioned symbols read from ${lib}: Depends of the packages will lack ${package}")
    continue()
  endif()
  string(APPEND symbols "${soname} ${package} #MINVER#\n${lines}")
endforeach()
file(WRITE ${TQSER_DEB_SHLIBS_ROOT}/DEBIAN/symbols "${symbols}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TQSER_DEB_SHLIBS_ROOT}/lib)
