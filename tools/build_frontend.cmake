# Builds the front end for the asset table: `npm run build` in the front-end folder (type check + bundle).
# Run by the build (src/context/CMakeLists.txt) with -DNPM=… -DFRONTEND=… -DDIST=….
if(NOT EXISTS "${FRONTEND}/node_modules")
  message(FATAL_ERROR "${FRONTEND}/node_modules is missing: run scripts/setup (or `npm ci` in frontend/) first")
endif()
execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "`npm run build` failed in ${FRONTEND} (status ${status})")
endif()
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "`npm run build` left no ${DIST}/index.html")
endif()
# The build's output marker: vite rewrites index.html on every build, but keep its time fresh regardless.
file(TOUCH "${DIST}/index.html")
