// SPDX-License-Identifier: MIT
/// Marking of user-visible texts for the message catalogue (domain "qk").
#pragma once

#include <libintl.h>

#define _(msgid) gettext(msgid)
#define N_(msgid) msgid
