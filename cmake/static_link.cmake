# quorvel_link_static(TARGET): links TARGET, a program whose sources include
# from src/, fully statically against the folders' archives and the system's
# static libraries. A static program starts in about a third of the time of
# the dynamically linked one (docs/performance.md): no shared objects to map,
# no symbol lookups. The folders' own targets name the shared system
# libraries, which a static link cannot take, so the archives are listed
# here; a folder that starts using another system library adds it to
# QUORVEL_STATIC_SYSTEM_LIBS (qrcodegencpp: the enrolment page's QR code;
# md: SHA-1 for one-time codes; csv: the bulk import's files).
#
# The program is a static PIE: its image lands at a random address, and
# glibc's start-up code applies the image's own relative relocations, then
# makes them read-only (-z relro -z now at the top level). Every archive
# linked must hold position-independent code; Debian's do (its compiler
# makes PIE by default). That costs start-up: the relocation pass writes
# into every page of the writable segment (vtables, the GOT, data: about 17
# pages), a copy-on-write fault each, where the fixed-address program took
# one read fault for up to 16 of them. Two link options win some of it
# back: --gc-sections drops the sections nothing references (mostly from
# glibc's and libstdc++'s archives: a fifth of the image, 6 to 8 faults a
# request), and packed relative relocations (DT_RELR, glibc 2.36) shrink
# the table of about 5,000 relative relocations from 120 KB to 1 KB.
#
# glibc's name lookup (getaddrinfo) still loads its NSS modules at run time
# for host names; numeric addresses need none. The program must run with
# the glibc it was built with when the settings name hosts.
set(QUORVEL_STATIC_SYSTEM_LIBS pugixml sodium z qrcodegencpp md csv)

include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QUORVEL_LINKER_RELR)
set(QUORVEL_STATIC_LINK_OPTIONS -static-pie -Wl,--gc-sections)
if(QUORVEL_LINKER_RELR)
  list(APPEND QUORVEL_STATIC_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
endif()

function(quorvel_link_static target)
  set(archives "")
  foreach(dir app ${QUORVEL_SUBSYSTEMS})
    if(TARGET quorvel_${dir})
      list(APPEND archives $<TARGET_FILE:quorvel_${dir}>)
      add_dependencies(${target} quorvel_${dir})
    endif()
  endforeach()
  foreach(lib IN LISTS QUORVEL_STATIC_SYSTEM_LIBS)
    find_library(QUORVEL_STATIC_LIB_${lib} lib${lib}.a)
    if(NOT QUORVEL_STATIC_LIB_${lib})
      message(FATAL_ERROR "lib${lib}.a not found: install its -dev package or set QUORVEL_STATIC_LINK=OFF")
    endif()
    list(APPEND archives ${QUORVEL_STATIC_LIB_${lib}})
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${QUORVEL_STATIC_LINK_OPTIONS} -Wl,--start-group ${archives} -Wl,--end-group)
endfunction()
