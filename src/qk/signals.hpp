// SPDX-License-Identifier: MIT
/// Termination signals turned into an orderly stop, and blocking of the
/// hooked signals around short critical sections.
#pragma once

#include <csignal>

/// Set to 1 by a termination signal; never cleared. Every loop tests it.
extern volatile std::sig_atomic_t user_abort;

/// The signals that stop the run, and those that only ask for a progress
/// line (whose handler the progress indicator installs). signals_block holds
/// off all of them.
inline constexpr int signals_termination[] = { SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ };
inline constexpr int signals_progress[] = { SIGALRM, SIGUSR1 };

/// Installs the termination-signal handlers (signals that were ignored at
/// start stay ignored). Returns true when a handler cannot be installed; the
/// caller reports it.
bool signals_init();

/// Holds off the hooked signals; calls nest. No-op before signals_init.
/// Leaves errno unchanged.
void signals_block();

/// Releases one level of signals_block; at the outermost level pending
/// signals are delivered. Leaves errno unchanged.
void signals_unblock();

/// The termination signal the run dies of; 0 when none was caught.
int signals_caught();

/// When a termination signal was caught, re-raises it with the default
/// action so that the process dies of it. Returns only when none was caught.
void signals_exit();
