# SPDX-License-Identifier: MIT
# Run by the install twice (install(CODE) of the top-level CMakeLists.txt),
# to find the directories that the install creates, so that the uninstall
# removes those and no directory that was there before:
#
#   QK_INSTALL_DIRS_STEP=before  notes which of the directories that the
#                                install writes into, and their parents,
#                                do not exist yet;
#   QK_INSTALL_DIRS_STEP=after   writes those that exist now to the record
#                                QK_INSTALL_DIRS_RECORD (beside the
#                                manifest), with those of an earlier
#                                install with the same DESTDIR that are
#                                still there.
#
# QK_INSTALL_DIRS lists the directories, relative to the prefix or absolute
# (as CMAKE_INSTALL_MANDIR and the like may be); every installed file must
# lie in one of them. Paths are recorded as the manifest records files:
# without DESTDIR, which the uninstall adds again. The record's first line,
# "DESTDIR=...", says which DESTDIR the install had: the uninstall refuses to
# run under another.

# The directory `dir` of QK_INSTALL_DIRS as a full path without DESTDIR.
function(qk_install_dir_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(QK_INSTALL_DIRS_STEP STREQUAL "before")
  set(QK_INSTALL_DIRS_CREATED)
  foreach(dir IN LISTS QK_INSTALL_DIRS)
    qk_install_dir_path("${dir}" path)
    # A directory that exists has parents that exist.
    while(NOT EXISTS "$ENV{DESTDIR}${path}")
      list(APPEND QK_INSTALL_DIRS_CREATED "${path}")
      get_filename_component(parent "${path}" DIRECTORY)
      if(parent STREQUAL path)
        break()
      endif()
      set(path "${parent}")
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES QK_INSTALL_DIRS_CREATED)
  return()
endif()

# A file outside the listed directories would leave its directory behind.
set(listed_paths)
foreach(listed IN LISTS QK_INSTALL_DIRS)
  qk_install_dir_path("${listed}" path)
  list(APPEND listed_paths "${path}")
endforeach()
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  get_filename_component(dir "${file}" DIRECTORY)
  list(FIND listed_paths "${dir}" at)
  if(at LESS 0)
    message(WARNING "${file} lies in a directory that QK_INSTALL_DIRS does not list: "
      "the uninstall will not remove that directory")
  endif()
endforeach()

set(created)
if(EXISTS "${QK_INSTALL_DIRS_RECORD}")
  file(STRINGS "${QK_INSTALL_DIRS_RECORD}" earlier)
  # Only an earlier install into the same tree tells of its directories.
  set(first "")
  if(earlier)
    list(GET earlier 0 first)
  endif()
  if(first STREQUAL "DESTDIR=$ENV{DESTDIR}")
    list(REMOVE_AT earlier 0)
    set(created ${earlier})
  endif()
endif()
list(APPEND created ${QK_INSTALL_DIRS_CREATED})
set(record)
foreach(path IN LISTS created)
  if(IS_DIRECTORY "$ENV{DESTDIR}${path}")
    list(APPEND record "${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES record)
set(text "DESTDIR=$ENV{DESTDIR}\n")
foreach(path IN LISTS record)
  string(APPEND text "${path}\n")
endforeach()
file(WRITE "${QK_INSTALL_DIRS_RECORD}" "${text}")
