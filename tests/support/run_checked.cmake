# run_in(DIR COMMAND...): runs a command in a CMake script test, in the working
# directory DIR; a non-zero exit fails the script with the command and its output.
# The command's standard output is left in RUN_OUTPUT. run(COMMAND...) runs it in the
# script's own working directory.
function(run_in dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}) in ${dir}: ${shown}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

function(run)
  run_in("." ${ARGN})
  set(RUN_OUTPUT "${RUN_OUTPUT}" PARENT_SCOPE)
endfunction()
