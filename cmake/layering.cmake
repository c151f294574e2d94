# The layering of src/, checked on every include line. Run as a script:
#   cmake -DSOURCE_DIR=<the src folder> -P layering.cmake
# Prints one line per include against the layering ("src/a/b.cpp includes c/d.h: a may not
# depend on c") and fails when there is any; prints nothing and succeeds otherwise.
#
# The rules, lowest level first; a folder includes its own files and those of lower levels only:
#   0 support
#   1 runtime
#   2 net, db, config       one level: none of the three includes another
#   3 platform              platform/qt (the Qt shell) belongs to it and may include the rest of
#                           platform; nothing outside platform/qt includes platform/qt/, and no
#                           Qt header is included outside platform/qt
#   4 auth, download, hotfolder, upload, app_update
#                           the subsystems: one level, using one another only by the arrows
#                           listed below, which form no cycle
#   5 commands
#   6 app                   nothing outside app includes app/
#   7 src/main.cpp          the process entry
# "arvelune/..." is the generated header of build settings, open to every level.
cmake_minimum_required(VERSION 3.25)

set(_levels
    support=0 runtime=1 net=2 db=2 config=2 platform=3 platform/qt=3
    auth=4 download=4 hotfolder=4 upload=4 app_update=4 commands=5 app=6 main=7)

# The uses allowed among the subsystems.
set(_subsystem_arrows
    download:auth download:hotfolder
    app_update:auth app_update:download app_update:upload
    upload:auth)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layering: set SOURCE_DIR to the src folder")
endif()
get_filename_component(_src "${SOURCE_DIR}" ABSOLUTE)
get_filename_component(_root "${_src}" DIRECTORY)

function(_level unit out)
  set(found "")
  foreach(entry IN LISTS _levels)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    if(name STREQUAL unit)
      list(GET pair 1 found)
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The unit of a path relative to src/: its first folder, platform/qt on its own, "main" for the
# files directly in src/.
function(_unit relative out)
  string(REPLACE "/" ";" parts "${relative}")
  list(LENGTH parts count)
  if(count EQUAL 1)
    set(${out} main PARENT_SCOPE)
    return()
  endif()
  list(GET parts 0 first)
  if(first STREQUAL "platform" AND count GREATER 2)
    list(GET parts 1 second)
    if(second STREQUAL "qt")
      set(first platform/qt)
    endif()
  endif()
  set(${out} "${first}" PARENT_SCOPE)
endfunction()

# Whether `from` may include `to`; both are units with a level.
function(_allowed from to out)
  set(${out} FALSE PARENT_SCOPE)
  if(from STREQUAL to)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  if(to STREQUAL "platform/qt")
    return()
  endif()
  if(from STREQUAL "platform/qt" AND to STREQUAL "platform")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  _level(${from} from_level)
  _level(${to} to_level)
  if(to_level LESS from_level)
    set(${out} TRUE PARENT_SCOPE)
  elseif(to_level EQUAL from_level AND from_level EQUAL 4)
    if("${from}:${to}" IN_LIST _subsystem_arrows)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The arrows among the subsystems must stay free of cycles: no arrow's target reaches its source.
foreach(arrow IN LISTS _subsystem_arrows)
  string(REPLACE ":" ";" pair "${arrow}")
  list(GET pair 0 source)
  list(GET pair 1 reached)
  set(frontier ${reached})
  while(frontier)
    list(POP_FRONT frontier node)
    if(node STREQUAL source)
      message(FATAL_ERROR "layering: the subsystem arrows form a cycle through ${arrow}")
    endif()
    foreach(next_arrow IN LISTS _subsystem_arrows)
      if(next_arrow MATCHES "^${node}:(.*)$" AND NOT CMAKE_MATCH_1 IN_LIST reached)
        list(APPEND reached ${CMAKE_MATCH_1})
        list(APPEND frontier ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endwhile()
endforeach()

file(GLOB_RECURSE _files LIST_DIRECTORIES false "${_src}/*")
list(SORT _files)
set(_violations 0)
foreach(file IN LISTS _files)
  if(NOT file MATCHES "\\.(h|hh|hpp|hxx|c|cc|cpp|cxx|inl|ipp|tpp)$")
    continue()
  endif()
  file(RELATIVE_PATH shown "${_root}" "${file}")
  file(RELATIVE_PATH relative "${_src}" "${file}")
  _unit("${relative}" from)
  _level(${from} from_level)
  if(from_level STREQUAL "")
    message("${shown}: folder ${from} has no place in the layering")
    math(EXPR _violations "${_violations} + 1")
    continue()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)

  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quoted FALSE)
    if(CMAKE_MATCH_1 STREQUAL "\"")
      set(quoted TRUE)
    endif()
    set(target "${CMAKE_MATCH_2}")

    if(NOT quoted AND target MATCHES "^Q")
      if(NOT from STREQUAL "platform/qt")
        message("${shown} includes ${target}: Qt belongs to platform/qt only")
        math(EXPR _violations "${_violations} + 1")
      endif()
      continue()
    endif()

    # A quoted name is looked up beside the including file first, then from src/.
    if(quoted AND EXISTS "${dir}/${target}")
      get_filename_component(resolved "${dir}/${target}" ABSOLUTE)
    elseif(NOT target MATCHES "/")
      continue()  # a library's header
    else()
      get_filename_component(resolved "${_src}/${target}" ABSOLUTE)
    endif()
    file(RELATIVE_PATH inside "${_src}" "${resolved}")
    if(inside MATCHES "^\\.\\./")
      message("${shown} includes ${target}: it lies outside src")
      math(EXPR _violations "${_violations} + 1")
      continue()
    endif()
    _unit("${inside}" to)
    if(to STREQUAL "arvelune")
      continue()
    endif()
    _level(${to} to_level)
    if(to_level STREQUAL "")
      # A library's header in angle brackets is none of ours.
      if(quoted)
        message("${shown} includes ${target}: ${to} is not a folder of src")
        math(EXPR _violations "${_violations} + 1")
      endif()
      continue()
    endif()
    _allowed(${from} ${to} ok)
    if(NOT ok)
      message("${shown} includes ${target}: ${from} may not depend on ${to}")
      math(EXPR _violations "${_violations} + 1")
    endif()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "layering: ${_violations} include(s) against the layering of src")
endif()
