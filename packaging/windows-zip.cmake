# The Windows zip's documents, for a user of the programs rather than of the source: README.txt,
# LICENSE.txt (the project's licence and the notices of what the static link puts into the
# programs, taken from the copyright files of this machine's Debian packages) and the manual pages
# as HTML, made with mandoc. The texts get DOS line ends.

set(dov_copyright_mingw /usr/share/doc/mingw-w64-x86-64-dev/copyright)
set(dov_copyright_gcc /usr/share/doc/gcc-mingw-w64-base/copyright)
set(dov_copyright_zlib /usr/share/doc/libz-mingw-w64-dev/copyright)
foreach(file ${dov_copyright_mingw} ${dov_copyright_gcc} ${dov_copyright_zlib})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: the zip's LICENSE.txt takes its notices from it "
                        "(scripts/test windows installs its package)")
  endif()
endforeach()
find_program(DOV_MANDOC mandoc)
if(NOT DOV_MANDOC)
  message(FATAL_ERROR "mandoc is missing: the zip's manual pages are made with it "
                      "(apt-get install mandoc; scripts/test windows installs it)")
endif()

# The paragraph of path that begins with first, up to the next blank line (or, when last is
# given, up to the first last after it, included), with its licence text unindented.
function(dov_excerpt path first last out)
  file(READ ${path} text)
  string(FIND "${text}" "\n\n${first}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${path} has no paragraph \"${first}\"")
  endif()
  math(EXPR at "${at} + 2")
  string(SUBSTRING "${text}" ${at} -1 text)
  if(last STREQUAL "")
    string(FIND "${text}" "\n\n" end)
  else()
    string(FIND "${text}" "${last}" end)
    string(LENGTH "${last}" length)
    math(EXPR end "${end} + ${length}")
  endif()
  string(SUBSTRING "${text}" 0 ${end} text)
  # A Debian copyright file indents a licence's lines by one space and marks an empty one " .".
  string(REGEX REPLACE "\n \\.(\n|$)" "\n\\1" text "${text}")
  string(REGEX REPLACE "\n \\.(\n|$)" "\n\\1" text "${text}")
  string(REPLACE "\n " "\n  " text "${text}")
  set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

# Text with DOS line ends, whatever line ends it had.
function(dov_write_dos path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${path} "${text}")
endfunction()

file(READ ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt dov_readme)
dov_write_dos(${PROJECT_BINARY_DIR}/README.txt "${dov_readme}")

file(READ ${PROJECT_SOURCE_DIR}/LICENSE dov_licence)
dov_excerpt(${dov_copyright_mingw} "Files: mingw-w64-libraries/winpthreads/*" "" dov_pthreads)
dov_excerpt(${dov_copyright_mingw} "License: expat" "" dov_expat)
dov_excerpt(${dov_copyright_mingw} "Files: mingw-w64-libraries/winpthreads/include/pthread.h" ""
            dov_lockless)
dov_excerpt(${dov_copyright_mingw} "Files: *" "" dov_crt)
dov_excerpt(${dov_copyright_mingw} "Files: mingw-w64-crt/gdtoa/*" "" dov_gdtoa)
dov_excerpt(${dov_copyright_gcc} "The following runtime libraries" "libstdc++-v3" dov_gcc)
dov_excerpt(${dov_copyright_gcc} "GCC RUNTIME LIBRARY EXCEPTION"
            "requirements of the license of GCC." dov_exception)
dov_excerpt(${dov_copyright_zlib} "Files: *" "" dov_zlib)
dov_excerpt(${dov_copyright_zlib} "License: Zlib" "" dov_zlib_licence)
set(dov_rule "------------------------------------------------------------------------------")
dov_write_dos(${PROJECT_BINARY_DIR}/LICENSE.txt "dov and dov-rescue
${dov_rule}

${dov_licence}

What the programs contain from elsewhere
${dov_rule}

dov.exe and dov-rescue.exe are built with mingw-w64 and linked statically, so
they contain parts of the libraries below. Their notices follow, as Debian's
copyright files of the packages they were built from give them.

1. winpthreads, mingw-w64's POSIX threads library (package mingw-w64-x86-64-dev)

${dov_pthreads}
${dov_expat}
${dov_lockless}
2. The mingw-w64 C runtime (package mingw-w64-x86-64-dev)

${dov_crt}
${dov_gdtoa}
3. GCC's runtime libraries, libgcc and libstdc++ (package gcc-mingw-w64-base)

${dov_gcc}
The programs are Independent Modules compiled by GCC, which this exception
lets be conveyed under the terms of their own licence:

${dov_exception}
4. zlib (package libz-mingw-w64-dev)

${dov_zlib}
${dov_zlib_licence}")

# The manual pages, each linking to the other as NAME.html.
foreach(page dov dov-rescue)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.html
                     COMMAND ${DOV_MANDOC} -T html -O man=%N.html -W warning,stop
                             ${PROJECT_SOURCE_DIR}/${page}.1 > ${PROJECT_BINARY_DIR}/${page}.html
                     DEPENDS ${PROJECT_SOURCE_DIR}/${page}.1 VERBATIM)
  list(APPEND dov_manuals ${PROJECT_BINARY_DIR}/${page}.html)
endforeach()
add_custom_target(manuals_html ALL DEPENDS ${dov_manuals})
install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt ${dov_manuals}
        DESTINATION .)
