# klumo_cli_docs(TARGET NAME SECTION): the manual page NAME.SECTION and the
# bash completion of program TARGET, made by running it (--man and
# --bash-completion come from the same CLI11 definition as --help), and
# installed. A cross build can't run the program, so it goes without them.
function(klumo_cli_docs target name section)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_custom_command(OUTPUT ${name}.${section} ${name}.bash
    COMMAND ${target} --man > ${name}.${section}
    COMMAND ${target} --bash-completion > ${name}.bash
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}-docs ALL DEPENDS ${name}.${section} ${name}.bash)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.${section}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${name})
endfunction()
