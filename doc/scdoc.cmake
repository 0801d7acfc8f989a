# Renders the manual page: puts the project's version into the scdoc source, runs scdoc, then
# tidies the paragraph macros (doc/tidy-man.awk). Called at build time with SCDOC, AWK, VERSION,
# INPUT and OUTPUT set.
get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
set(PROJECT_VERSION "${VERSION}")
configure_file("${INPUT}" "${OUTPUT}.scd" @ONLY)
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUTPUT}.scd" OUTPUT_FILE "${OUTPUT}.raw"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
get_filename_component(source_dir "${INPUT}" DIRECTORY)
execute_process(COMMAND "${AWK}" -f "${source_dir}/tidy-man.awk" "${OUTPUT}.raw"
                OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "tidying the paragraph macros of ${OUTPUT}.raw failed")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
