// SPDX-License-Identifier: MIT
#include "qk/signals.hpp"

#include <cerrno>
#include <cstring>
#include <pthread.h>

volatile std::sig_atomic_t user_abort = 0;

namespace {

volatile std::sig_atomic_t exit_signal = 0;
sigset_t hooked_signals;
bool signals_are_initialized = false;
int signals_block_count = 0;

void signal_handler(int sig)
{
	exit_signal = sig;
	user_abort = 1;
}

} // namespace

bool signals_init()
{
	sigemptyset(&hooked_signals);
	for (int sig : signals_termination)
		sigaddset(&hooked_signals, sig);
	for (int sig : signals_progress)
		sigaddset(&hooked_signals, sig);

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = &signal_handler;
	// Handlers must not nest, and interrupted calls must return EINTR so
	// that the loops notice the abort.
	sa.sa_mask = hooked_signals;
	sa.sa_flags = 0;

	for (int sig : signals_termination) {
		// A signal ignored by whoever started us (nohup, a shell running
		// us in the background) stays ignored.
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
			continue;
		if (sigaction(sig, &sa, nullptr) != 0)
			return true;
	}

	signals_are_initialized = true;
	return false;
}

void signals_block()
{
	if (!signals_are_initialized)
		return;
	if (signals_block_count++ == 0) {
		const int saved_errno = errno;
		pthread_sigmask(SIG_BLOCK, &hooked_signals, nullptr);
		errno = saved_errno;
	}
}

void signals_unblock()
{
	if (!signals_are_initialized)
		return;
	if (--signals_block_count == 0) {
		const int saved_errno = errno;
		pthread_sigmask(SIG_UNBLOCK, &hooked_signals, nullptr);
		errno = saved_errno;
	}
}

int signals_caught()
{
	return exit_signal;
}

void signals_exit()
{
	const int sig = exit_signal;
	if (sig == 0)
		return;

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_DFL;
	sigfillset(&sa.sa_mask);
	sa.sa_flags = 0;
	sigaction(sig, &sa, nullptr);
	raise(sig);
}
