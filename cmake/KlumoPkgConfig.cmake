# klumo_pc_file(IN OUT): configures a pkg-config file whose paths are
# computed from its own location (${pcfiledir}), so that an installed tree
# works from whatever prefix it is copied or unpacked to. Sets
# KLUMO_PC_PREFIX, KLUMO_PC_LIBDIR and KLUMO_PC_INCLUDEDIR for the template.
# With KLUMO_PC_RELOCATABLE off (a distribution's packages) the paths are
# written out plainly: pkg-config leaves out its system folders
# (-I/usr/include) only when they are spelt so.
option(KLUMO_PC_RELOCATABLE "pkg-config files find their prefix from where they lie" ON)
function(klumo_pc_file in out)
  if(NOT KLUMO_PC_RELOCATABLE)
    set(KLUMO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    foreach(dir LIBDIR INCLUDEDIR)
      file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_${dir}}")
      if(rel MATCHES "^\\.\\./")
        set(KLUMO_PC_${dir} "${CMAKE_INSTALL_FULL_${dir}}")
      else()
        set(KLUMO_PC_${dir} "\${prefix}/${rel}")
      endif()
    endforeach()
    configure_file(${in} ${out} @ONLY)
    return()
  endif()
  file(RELATIVE_PATH up "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(KLUMO_PC_PREFIX "\${pcfiledir}/${up}")
  foreach(dir LIBDIR INCLUDEDIR)
    file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_${dir}}")
    if(rel MATCHES "^\\.\\./")
      set(KLUMO_PC_${dir} "${CMAKE_INSTALL_FULL_${dir}}")
    else()
      set(KLUMO_PC_${dir} "\${prefix}/${rel}")
    endif()
  endforeach()
  configure_file(${in} ${out} @ONLY)
endfunction()
