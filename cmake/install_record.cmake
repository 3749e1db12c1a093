# SPDX-License-Identifier: MIT
# qk_install_dirs_record(MANIFEST OUT): sets OUT to the record of the
# directories that an install created, which lies beside that install's
# MANIFEST: install_manifest.txt gets install_manifest_directories.txt.
function(qk_install_dirs_record manifest out)
  if(manifest MATCHES "^(.*)\\.txt$")
    set(${out} "${CMAKE_MATCH_1}_directories.txt" PARENT_SCOPE)
  else()
    set(${out} "${manifest}_directories" PARENT_SCOPE)
  endif()
endfunction()
