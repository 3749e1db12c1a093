# SPDX-License-Identifier: MIT
# Run by the install twice (install(CODE) of the top-level CMakeLists.txt),
# to find the directories that the install creates, so that the uninstall
# removes those and no directory that was there before:
#
#   QK_INSTALL_DIRS_STEP=before  notes which of the directories that the
#                                install writes into, and their parents up
#                                to the prefix, do not exist yet;
#   QK_INSTALL_DIRS_STEP=after   writes those that exist now to the record
#                                QK_INSTALL_DIRS_RECORD (beside the
#                                manifest), with those of an
#                                earlier install into the same prefix that
#                                are still there.
#
# QK_INSTALL_DIRS lists the directories relative to the prefix; every
# installed file must lie in one of them. Paths are recorded as the manifest
# records files: without DESTDIR, which the uninstall adds again.

if(QK_INSTALL_DIRS_STEP STREQUAL "before")
  set(QK_INSTALL_DIRS_CREATED)
  foreach(dir IN LISTS QK_INSTALL_DIRS)
    set(path "${CMAKE_INSTALL_PREFIX}/${dir}")
    while(NOT path STREQUAL "${CMAKE_INSTALL_PREFIX}")
      if(NOT EXISTS "$ENV{DESTDIR}${path}")
        list(APPEND QK_INSTALL_DIRS_CREATED "${path}")
      endif()
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
  if(NOT EXISTS "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    list(APPEND QK_INSTALL_DIRS_CREATED "${CMAKE_INSTALL_PREFIX}")
  endif()
  list(REMOVE_DUPLICATES QK_INSTALL_DIRS_CREATED)
  return()
endif()

# A file outside the listed directories would leave its directory behind.
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  get_filename_component(dir "${file}" DIRECTORY)
  set(known FALSE)
  foreach(listed IN LISTS QK_INSTALL_DIRS)
    if(dir STREQUAL "${CMAKE_INSTALL_PREFIX}/${listed}")
      set(known TRUE)
    endif()
  endforeach()
  if(NOT known)
    message(WARNING "${file} lies in a directory that QK_INSTALL_DIRS does not list: "
      "the uninstall will not remove that directory")
  endif()
endforeach()

set(created)
if(EXISTS "${QK_INSTALL_DIRS_RECORD}")
  file(STRINGS "${QK_INSTALL_DIRS_RECORD}" created)
endif()
list(APPEND created ${QK_INSTALL_DIRS_CREATED})
set(record)
foreach(path IN LISTS created)
  string(FIND "${path}/" "${CMAKE_INSTALL_PREFIX}/" at)
  if(at EQUAL 0 AND IS_DIRECTORY "$ENV{DESTDIR}${path}")
    list(APPEND record "${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES record)
list(JOIN record "\n" text)
if(record)
  string(APPEND text "\n")
endif()
file(WRITE "${QK_INSTALL_DIRS_RECORD}" "${text}")
