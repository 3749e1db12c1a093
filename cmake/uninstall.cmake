# SPDX-License-Identifier: MIT
# Undoes an install: removes every file that the install manifest lists
# (under DESTDIR when it is set, as the install wrote them), then those of
# the directories that the install created (the record that
# install_dirs.cmake wrote beside the manifest) which are empty now, the
# deepest first. A directory that existed before the install is never
# removed.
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
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR (EXISTS "${path}" AND NOT IS_DIRECTORY "${path}"))
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()

set(dirs)
if(EXISTS "${QK_INSTALL_DIRS_RECORD}")
  file(STRINGS "${QK_INSTALL_DIRS_RECORD}" dirs)
endif()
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
