# Proves that the layering check (layering.cmake) tells allowed includes from bad ones, so it
# cannot silently pass everything: a small tree that keeps every rule must pass with no output,
# and the same tree with one bad include added must fail with exactly that include's line.
#   cmake -DCHECK=<layering.cmake> -DWORK_DIR=<scratch folder> -P layering_selftest.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT CHECK OR NOT WORK_DIR)
  message(FATAL_ERROR "layering self-test: set CHECK and WORK_DIR")
endif()

# Every kind of include the rules allow.
set(_good_files
    "support/a.h|#include \"support/b.h\"\n#include <string>\n#include <boost/asio.hpp>"
    "runtime/r.h|#include \"support/a.h\""
    "db/d.cpp|#include \"runtime/r.h\"\n#include <arvelune/build_config.h>"
    "net/n.cpp|#include \"support/a.h\""
    "config/c.cpp|#include \"arvelune/build_config.h\""
    "platform/p.h|#include \"db/d.h\"\n#include \"net/n.h\"\n#include \"config/c.h\""
    "platform/qt/w.cpp|#include \"platform/p.h\"\n#include \"platform/qt/w.h\"\n#include <QObject>\n#include <QtCore/QString>"
    "auth/s.cpp|#include \"platform/p.h\""
    "download/e.cpp|#include \"auth/s.h\"\n#include \"hotfolder/h.h\"\n  #  include \"download/e.h\""
    "hotfolder/h.cpp|#include \"platform/p.h\""
    "upload/x.cpp|#include \"auth/s.h\""
    "app_update/u.cpp|#include \"download/e.h\"\n#include \"upload/x.h\"\n#include \"auth/s.h\""
    "commands/c.cpp|#include \"download/e.h\"\n#include \"app_update/u.h\""
    "app/a.h|#include \"commands/c.h\""
    "app/b.cpp|#include \"a.h\"\n#include \"../app/a.h\""
    "main.cpp|#include \"app/a.h\"")

# One bad include each, and the line the check must print for it.
set(_bad_cases
    "db/bad.cpp|#include \"net/n.h\"|src/db/bad.cpp includes net/n.h: db may not depend on net"
    "config/bad.cpp|#include \"db/d.h\"|src/config/bad.cpp includes db/d.h: config may not depend on db"
    "support/bad.h|#include \"runtime/r.h\"|src/support/bad.h includes runtime/r.h: support may not depend on runtime"
    "runtime/bad.h|#include \"platform/p.h\"|src/runtime/bad.h includes platform/p.h: runtime may not depend on platform"
    "auth/bad.cpp|#include \"download/e.h\"|src/auth/bad.cpp includes download/e.h: auth may not depend on download"
    "upload/bad.cpp|#include \"download/e.h\"|src/upload/bad.cpp includes download/e.h: upload may not depend on download"
    "hotfolder/bad.h|#include \"download/e.h\"|src/hotfolder/bad.h includes download/e.h: hotfolder may not depend on download"
    "download/bad.cpp|#include \"app_update/u.h\"|src/download/bad.cpp includes app_update/u.h: download may not depend on app_update"
    "download/bad.h|#include \"app/a.h\"|src/download/bad.h includes app/a.h: download may not depend on app"
    "auth/bad.h|#include \"commands/c.h\"|src/auth/bad.h includes commands/c.h: auth may not depend on commands"
    "commands/bad.cpp|#include <app/a.h>|src/commands/bad.cpp includes app/a.h: commands may not depend on app"
    "hotfolder/bad.cpp|  #  include \"../app/a.h\"|src/hotfolder/bad.cpp includes ../app/a.h: hotfolder may not depend on app"
    "platform/bad.cpp|#include \"platform/qt/w.h\"|src/platform/bad.cpp includes platform/qt/w.h: platform may not depend on platform/qt"
    "platform/qt/bad.cpp|#include \"auth/s.h\"|src/platform/qt/bad.cpp includes auth/s.h: platform/qt may not depend on auth"
    "app/bad.cpp|#include <QWidget>|src/app/bad.cpp includes QWidget: Qt belongs to platform/qt only"
    "net/bad.cpp|#include \"fixtures/fake_service.h\"|src/net/bad.cpp includes fixtures/fake_service.h: fixtures is not a folder of src"
    "extra/thing.cpp|#include \"support/a.h\"|src/extra/thing.cpp: folder extra has no place in the layering")

function(_write_tree root)
  file(REMOVE_RECURSE "${root}")
  foreach(entry IN LISTS _good_files)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} path)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${entry}" ${start} -1 text)
    file(WRITE "${root}/src/${path}" "${text}\n")
  endforeach()
endfunction()

# Runs the check over `root`/src; answers its exit code and the lines it printed about files.
function(_run_check root rc_out lines_out)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${root}/src" -P "${CHECK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" ";" all "${out}${err}")
  set(lines "")
  foreach(line IN LISTS all)
    if(line MATCHES "^src/")
      list(APPEND lines "${line}")
    endif()
  endforeach()
  set(${rc_out} "${rc}" PARENT_SCOPE)
  set(${lines_out} "${lines}" PARENT_SCOPE)
endfunction()

set(_failures 0)

set(tree "${WORK_DIR}/good")
_write_tree("${tree}")
_run_check("${tree}" rc lines)
if(NOT rc EQUAL 0 OR lines)
  message("the tree that keeps every rule failed (exit ${rc}): ${lines}")
  math(EXPR _failures "${_failures} + 1")
endif()

set(index 0)
foreach(case IN LISTS _bad_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 path)
  list(GET parts 1 include)
  list(GET parts 2 expected)
  math(EXPR index "${index} + 1")
  set(tree "${WORK_DIR}/bad-${index}")
  _write_tree("${tree}")
  file(WRITE "${tree}/src/${path}" "${include}\n")
  _run_check("${tree}" rc lines)
  if(rc EQUAL 0 OR NOT lines STREQUAL expected)
    message("${path} with `${include}`: exit ${rc}, printed [${lines}], wanted [${expected}]")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
if(_failures GREATER 0)
  message(FATAL_ERROR "layering self-test: ${_failures} case(s) failed")
endif()
