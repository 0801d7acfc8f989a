# Makes zavrin-VERSION-win64.zip from a cross build: zavrin.exe without its debugging symbols, the
# README as text, the manual page rendered as text and as HTML, and the copyright. Run by the
# target zavrin_zip (cmake --build build-win --target zavrin_zip), which passes:
#   EXE STRIP MANDOC MAN_PAGE README COPYRIGHT VERSION OUT_DIR
foreach(var EXE STRIP MANDOC MAN_PAGE README COPYRIGHT VERSION OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows/zip.cmake: ${var} not given")
  endif()
endforeach()

set(name zavrin-${VERSION}-win64)
set(stage ${OUT_DIR}/${name})
file(REMOVE_RECURSE ${stage})
file(REMOVE ${OUT_DIR}/${name}.zip)
file(MAKE_DIRECTORY ${stage})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(JOIN " " line ${ARGN})
    message(FATAL_ERROR "failed (${status}): ${line}")
  endif()
endfunction()

run(${STRIP} --strip-debug -o ${stage}/zavrin.exe ${EXE})
file(COPY_FILE ${README} ${stage}/README.txt)
file(COPY_FILE ${COPYRIGHT} ${stage}/COPYRIGHT.txt)
run(${MANDOC} -T html -O style=none ${MAN_PAGE} OUTPUT_FILE ${stage}/zavrin.1.html)
# The terminal form marks bold and underlined letters by overstriking them with backspaces; a
# text file keeps the letters alone.
execute_process(COMMAND ${MANDOC} -T utf8 ${MAN_PAGE} OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mandoc could not render ${MAN_PAGE}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE "_${backspace}" "" page "${page}")
string(REGEX REPLACE "[^\n]${backspace}" "" page "${page}")
file(WRITE ${stage}/zavrin.1.txt "${page}")

run(${CMAKE_COMMAND} -E chdir ${OUT_DIR} ${CMAKE_COMMAND} -E tar cf ${name}.zip --format=zip ${name})
message(STATUS "Wrote ${OUT_DIR}/${name}.zip")
