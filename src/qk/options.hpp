// SPDX-License-Identifier: MIT
/// Option strings of the custom filters ("dict=8MiB,lc=3", "dist=4",
/// "start=16") turned into liblzma options records.
#pragma once

#include <lzma.h>

/// New LZMA1/LZMA2 options record: the level-6 preset with `text` applied.
/// `text` may be null or empty. Every invalid text ends the program.
lzma_options_lzma* options_lzma(const char* text);

/// New delta options record (byte-wise, dist 1) with `text` applied.
lzma_options_delta* options_delta(const char* text);

/// New branch-converter options record (start offset 0) with `text` applied.
lzma_options_bcj* options_bcj(const char* text);
