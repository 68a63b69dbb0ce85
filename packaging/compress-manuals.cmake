# Run by cpack on the staged files before the Debian package is made: Debian ships manual pages
# compressed at the highest level, without a timestamp. The install rules leave them plain.
file(GLOB_RECURSE dov_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS dov_pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
