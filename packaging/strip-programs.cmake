# Run by cpack on the staged files before the Debian package is made: the programs lose the
# sections that dh_strip removes beyond cpack's strip (the compilers' .comment and .note).
file(GLOB dov_programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS dov_programs)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
