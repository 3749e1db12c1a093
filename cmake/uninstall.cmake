# SPDX-License-Identifier: MIT
# Undoes an install: removes every file that the install manifest lists
# (under DESTDIR when it is set, as the install wrote them), then those of
# the directories that the install created (the record that
# install_dirs.cmake wrote beside the manifest) which are empty now, the
# deepest first. A directory that existed before the install is never
# removed. Last, the manifest and the record go too: a later install makes
# its own, and a directory that it finds is not one that it created.
#
# The uninstall runs only under the DESTDIR that the install had (the
# record's first line): under another, the paths of a staged install would
# name the files of the live prefix, or the other way round, so it refuses
# and removes nothing.
#
#   cmake -DQK_MANIFEST=FILE -P uninstall.cmake
#
# The uninstall target of the build runs it on the build's own files.

if(NOT EXISTS "${QK_MANIFEST}")
  message(FATAL_ERROR "${QK_MANIFEST} does not exist: nothing was installed from this build")
endif()
file(STRINGS "${QK_MANIFEST}" files)
include(${CMAKE_CURRENT_LIST_DIR}/install_record.cmake)
qk_install_dirs_record("${QK_MANIFEST}" QK_INSTALL_DIRS_RECORD)
set(dirs)
if(EXISTS "${QK_INSTALL_DIRS_RECORD}")
  file(STRINGS "${QK_INSTALL_DIRS_RECORD}" dirs)
endif()
set(recorded "")
if(dirs)
  list(GET dirs 0 recorded)
  list(REMOVE_AT dirs 0)
endif()
if(NOT recorded MATCHES "^DESTDIR=")
  message(FATAL_ERROR "${QK_INSTALL_DIRS_RECORD} does not say which DESTDIR the install had: "
    "nothing removed; remove the files that ${QK_MANIFEST} lists yourself")
endif()
string(REGEX REPLACE "^DESTDIR=" "" recorded "${recorded}")
if(NOT "$ENV{DESTDIR}" STREQUAL "${recorded}")
  if(recorded STREQUAL "")
    set(recorded_text "without DESTDIR")
  else()
    set(recorded_text "with DESTDIR=${recorded}")
  endif()
  if("$ENV{DESTDIR}" STREQUAL "")
    set(now_text "without DESTDIR")
  else()
    set(now_text "with DESTDIR=$ENV{DESTDIR}")
  endif()
  message(FATAL_ERROR "The install was made ${recorded_text}, and the uninstall runs ${now_text}: "
    "nothing removed; run it ${recorded_text}")
endif()
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR (EXISTS "${path}" AND NOT IS_DIRECTORY "${path}"))
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()

# The deepest first: a parent can only be empty once its children are gone.
set(keyed)
foreach(dir IN LISTS dirs)
  string(LENGTH "${dir}" length)
  math(EXPR key "100000 + ${length}")
  list(APPEND keyed "${key}|${dir}")
endforeach()
list(SORT keyed ORDER DESCENDING)
foreach(entry IN LISTS keyed)
  string(REGEX REPLACE "^[0-9]+\\|" "" dir "${entry}")
  set(path "$ENV{DESTDIR}${dir}")
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    # rmdir removes only an empty directory.
    execute_process(COMMAND rmdir "${path}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      message(STATUS "Removing: ${path}/")
    endif()
  endif()
endforeach()
file(REMOVE "${QK_MANIFEST}" "${QK_INSTALL_DIRS_RECORD}")
