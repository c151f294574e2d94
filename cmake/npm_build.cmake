# Builds the page into ui/dist: `npm ci` first when the dependencies are not installed yet.
if(NOT EXISTS ${UI_DIR}/node_modules)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "npm run build failed in ${UI_DIR}")
endif()
