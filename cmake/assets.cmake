# The embedded page: every file of the page build, Brotli-compressed into a table compiled into
# arvelune_core, with the script hashes of its content security policy.
#
# When ui/package.json exists the page is built with `npm run build` (rerun only when ui/ sources
# change); otherwise a minimal stand-in page from tools/embed-assets/placeholder is embedded.

add_executable(arvelune-embed-assets ${CMAKE_SOURCE_DIR}/tools/embed-assets/embed_assets.cpp)
target_compile_options(arvelune-embed-assets PRIVATE ${ARV_WARNINGS})
target_link_libraries(arvelune-embed-assets PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)

set(ARV_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
# Globbed, so that a page project appearing or going away reconfigures the build.
file(GLOB ARV_UI_PACKAGE CONFIGURE_DEPENDS ${ARV_UI_DIR}/package.json)
if(ARV_UI_PACKAGE)
  find_program(NPM_PROGRAM npm REQUIRED)
  file(GLOB_RECURSE ARV_UI_SOURCES CONFIGURE_DEPENDS ${ARV_UI_DIR}/src/* ${ARV_UI_DIR}/public/*
       ${ARV_UI_DIR}/scripts/*)
  file(GLOB ARV_UI_TOP CONFIGURE_DEPENDS ${ARV_UI_DIR}/index.html ${ARV_UI_DIR}/package.json
       ${ARV_UI_DIR}/package-lock.json ${ARV_UI_DIR}/*.config.* ${ARV_UI_DIR}/tsconfig*.json)
  list(APPEND ARV_UI_SOURCES ${ARV_UI_TOP})
  set(ARV_UI_STAMP ${CMAKE_BINARY_DIR}/ui-build.stamp)
  add_custom_command(
    OUTPUT ${ARV_UI_STAMP} ${ARV_UI_DIR}/dist/index.html
    COMMAND ${CMAKE_COMMAND} -DNPM=${NPM_PROGRAM} -DUI_DIR=${ARV_UI_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/npm_build.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${ARV_UI_STAMP}
    DEPENDS ${ARV_UI_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/npm_build.cmake
    COMMENT "Building the page (npm run build)"
    VERBATIM)
  set(ARV_PAGE_DIR ${ARV_UI_DIR}/dist)
  set(ARV_PAGE_DEPENDS ${ARV_UI_STAMP} ${ARV_UI_DIR}/dist/index.html)
else()
  set(ARV_PAGE_DIR ${CMAKE_SOURCE_DIR}/tools/embed-assets/placeholder)
  file(GLOB_RECURSE ARV_PAGE_DEPENDS CONFIGURE_DEPENDS ${ARV_PAGE_DIR}/*)
endif()

set(ARV_EMBEDDED_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${ARV_EMBEDDED_CPP}
  COMMAND arvelune-embed-assets ${ARV_PAGE_DIR} ${ARV_EMBEDDED_CPP}
  DEPENDS arvelune-embed-assets ${ARV_PAGE_DEPENDS}
  COMMENT "Embedding the page from ${ARV_PAGE_DIR}"
  VERBATIM)
target_sources(arvelune_core PRIVATE ${ARV_EMBEDDED_CPP})
set_source_files_properties(${ARV_EMBEDDED_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
