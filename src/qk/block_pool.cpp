// SPDX-License-Identifier: MIT
// The ordered pool of block decoders that the index path of a range and
// salvage share.
#include "qk/block.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "qk/signals.hpp"

namespace {

/// How long the caller waits for a block before it calls its idle hook.
constexpr auto idle_interval = std::chrono::milliseconds(300);

/// A slot of the ring: block `index` once `done`.
struct slot {
	size_t index = 0;
	bool done = false;
	block_pool_done block;
};

/// A thread's reads: the shared source, counted in the pool.
struct counted {
	block_pool* pool;
};

/// The sink of a thread: the verified slice, copied out of the decoder.
struct collector {
	const block_pool* pool;
	std::vector<uint8_t>* data;
};

} // namespace

/// A thread takes block i only while it lies within `window` blocks of the
/// next one the caller takes, which bounds the memory held; block i
/// finishes in slot i % window, which the block `window` before it has
/// left by then. Everything but the slots' contents is under `lock`.
struct block_pool {
	block_pool_setup setup;
	size_t window;
	std::vector<slot> slots;
	std::mutex lock;
	std::condition_variable room;
	std::condition_variable finished;
	size_t next_claim = 0;
	size_t taken = 0;
	std::atomic<bool> quit { false };
	/// The bytes the threads have read so far.
	std::atomic<uint64_t> work { 0 };
	std::vector<std::thread> threads;
};

namespace {

bool counted_read(const list_source* src, uint8_t* buf, size_t size, uint64_t pos)
{
	counted* c = static_cast<counted*>(src->context);
	c->pool->work.fetch_add(size, std::memory_order_relaxed);
	const list_source* shared = c->pool->setup.src;
	return shared->read(shared, buf, size, pos);
}

bool collect_slice(void* context, const uint8_t* data, size_t size, uint64_t, bool)
{
	collector* c = static_cast<collector*>(context);
	try {
		c->data->insert(c->data->end(), data, data + size);
	} catch (const std::bad_alloc&) {
		return false;
	}
	return true;
}

bool stop_asked(void* context)
{
	const block_pool* p = static_cast<collector*>(context)->pool;
	return p->quit.load(std::memory_order_relaxed)
			|| (p->setup.stop != nullptr && p->setup.stop(p->setup.context));
}

/// Decodes one planned block into `*done`.
void decode_one(const block_pool* p, const list_source* src, const block_pool_block& b,
		lzma_stream* strm, block_pool_done* done)
{
	collector c { p, &done->data };
	const block_sink sink { p->setup.keep ? collect_slice : nullptr, &c, b.keep_begin, b.keep_end,
		p->setup.hold_max, stop_asked };
	// A slice of known size is reserved whole: it arrives in one piece.
	const lzma_vli size = b.expect.uncompressed_size;
	if (p->setup.keep && size != LZMA_VLI_UNKNOWN && b.keep_begin < size) {
		const uint64_t end = b.keep_end < size ? b.keep_end : size;
		if (end - b.keep_begin <= p->setup.hold_max) {
			try {
				done->data.reserve(static_cast<size_t>(end - b.keep_begin));
			} catch (const std::bad_alloc&) {
			}
		}
	}
	done->ok = block_decode(src, b.offset, &b.expect, &sink, strm, &done->result);
	if (!done->ok) {
		// A collector that failed ran out of memory.
		if (done->result.fault == block_fault::sink)
			done->result.fault = block_fault::no_memory;
		std::vector<uint8_t>().swap(done->data);
		done->result.written = 0;
	}
}

void decode_in_turn(block_pool* p)
{
	counted reads { p };
	const list_source* shared = p->setup.src;
	const list_source src { shared->name, shared->size, counted_read, &reads, shared->quiet };
	lzma_stream strm = LZMA_STREAM_INIT;
	std::unique_lock<std::mutex> guard(p->lock);
	while (true) {
		p->room.wait(guard, [p] {
			return p->quit || p->next_claim >= p->setup.count
					|| p->next_claim < p->taken + p->window;
		});
		if (p->quit || p->next_claim >= p->setup.count)
			break;
		const size_t i = p->next_claim++;
		guard.unlock();

		block_pool_block b {};
		p->setup.plan(p->setup.context, i, &b);
		slot s;
		s.index = i;
		s.block.in_turn = b.in_turn;
		if (!b.in_turn)
			decode_one(p, &src, b, &strm, &s.block);
		s.done = true;

		guard.lock();
		p->slots[i % p->window] = std::move(s);
		p->finished.notify_all();
	}
	guard.unlock();
	lzma_end(&strm);
}

} // namespace

block_pool* block_pool_start(const block_pool_setup* setup)
{
	block_pool* p = new (std::nothrow) block_pool;
	if (p == nullptr)
		return nullptr;
	p->setup = *setup;
	p->window = 2 * static_cast<size_t>(setup->threads);
	try {
		p->slots.resize(p->window);
		p->threads.reserve(setup->threads);
	} catch (const std::bad_alloc&) {
		delete p;
		return nullptr;
	}
	// The threads inherit this thread's mask. Those that could not start
	// leave their blocks to the others.
	signals_block();
	for (uint32_t t = 0; t < setup->threads; ++t) {
		try {
			p->threads.emplace_back(decode_in_turn, p);
		} catch (const std::system_error&) {
			break;
		}
	}
	signals_unblock();
	if (p->threads.empty()) {
		delete p;
		return nullptr;
	}
	return p;
}

bool block_pool_take(block_pool* p, size_t i, block_pool_done* done, bool (*idle)(void* context),
		void* context)
{
	std::unique_lock<std::mutex> guard(p->lock);
	slot& s = p->slots[i % p->window];
	while (!(s.done && s.index == i)) {
		if (idle == nullptr) {
			p->finished.wait(guard);
			continue;
		}
		guard.unlock();
		const bool give_up = idle(context);
		guard.lock();
		if (give_up)
			return false;
		p->finished.wait_for(guard, idle_interval);
	}
	*done = std::move(s.block);
	s = slot {};
	p->taken = i + 1;
	p->room.notify_all();
	return true;
}

uint64_t block_pool_end(block_pool* p)
{
	{
		const std::lock_guard<std::mutex> guard(p->lock);
		p->quit = true;
		p->room.notify_all();
	}
	for (std::thread& t : p->threads)
		t.join();
	const uint64_t work = p->work.load(std::memory_order_relaxed);
	delete p;
	return work;
}

uint64_t block_pool_work(const block_pool* p)
{
	return p->work.load(std::memory_order_relaxed);
}
