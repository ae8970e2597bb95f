# klumo_pc_file(IN OUT): configures a pkg-config file whose paths are
# computed from its own location (${pcfiledir}), so that an installed tree
# works from whatever prefix it is copied or unpacked to. Sets
# KLUMO_PC_PREFIX, KLUMO_PC_LIBDIR and KLUMO_PC_INCLUDEDIR for the template.
function(klumo_pc_file in out)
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
