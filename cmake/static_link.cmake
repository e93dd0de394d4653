# quorvel_link_static(TARGET): links TARGET, a program whose sources include
# from src/, fully statically against the folders' archives and the system's
# static libraries. A static program starts in about a third of the time of
# the dynamically linked one (docs/performance.md): no shared objects to map,
# no symbol lookups. The folders' own targets name the shared system
# libraries, which a static link cannot take, so the archives are listed
# here; a folder that starts using another system library adds it to
# QUORVEL_STATIC_SYSTEM_LIBS.
#
# glibc's name lookup (getaddrinfo) still loads its NSS modules at run time
# for host names; numeric addresses need none. The program must run with
# the glibc it was built with when the settings name hosts.
set(QUORVEL_STATIC_SYSTEM_LIBS pugixml sodium z)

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
  target_link_libraries(${target} PRIVATE -static -Wl,--start-group ${archives} -Wl,--end-group)
endfunction()
