// SPDX-License-Identifier: MIT
/// Output names derived from input names by adding or removing a suffix.
#pragma once

/// New heap string with the destination name of src_name for the current
/// mode and format, owned by the caller; null (after a warning or an error
/// has been reported) when the file is to be skipped.
char* suffix_get_dest_name(const char* src_name);

/// Whether a walk hands the regular file `name` on: not when compressing a
/// name that already has a suffix of the format (or --suffix), nor, in the
/// other modes, a name without a suffix that decompression knows. A file
/// passed by is named at verbose level only; nothing else is reported.
bool suffix_walk_accepts(const char* name);

/// Sets the user's suffix of --suffix. An empty suffix or one with a "/"
/// ends the program with a fatal message.
void suffix_set(const char* suffix);
