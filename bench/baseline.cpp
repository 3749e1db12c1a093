// SPDX-License-Identifier: MIT
#include "baseline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace bench {

namespace {

// Size of one input read, and the starting size of both shared buffers; encode_zeros also feeds
// its input in pieces of this size.
constexpr size_t chunk_size = size_t { 1 } << 20;

// The monotonic clock is not set back or forward with the wall time, so the difference of two
// calls is a duration. 5 s and 250000000 ns give 5.25.
double now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Ends the process at once, so callers need no error path after it and leave open descriptors and
// liblzma state to the system.
[[noreturn]] void die_lzma(const char* what, lzma_ret ret)
{
	fprintf(stderr, "qkbench: %s: liblzma error %d\n", what, static_cast<int>(ret));
	exit(1);
}

[[noreturn]] void die_errno(const char* what, const std::string& name)
{
	fprintf(stderr, "qkbench: %s %s: %s\n", what, name.c_str(), strerror(errno));
	exit(1);
}

// O_TRUNC empties a file left by an earlier run. The sparse sink relies on it: the ranges it seeks
// over must not show old bytes.
int create_file(const std::string& path)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		die_errno("cannot create", path);
	return fd;
}

void write_all(int fd, const uint8_t* p, size_t size, const std::string& path)
{
	// write may take only part of the data, so p and size advance by what was taken; a call
	// interrupted by a signal is repeated from the same place.
	while (size > 0) {
		const ssize_t n = write(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			die_errno("cannot write", path);
		p += n;
		size -= static_cast<size_t>(n);
	}
}

bool all_zero(const uint8_t* p, size_t size)
{
	// Compares the buffer with itself shifted by one byte: if p[0] is 0 and each byte equals the
	// one after it, all are 0. For 0 0 5 the pairs are (0,0) and (0,5), and the second one fails.
	// An empty buffer counts as zero.
	return size == 0 || (p[0] == 0 && memcmp(p, p + 1, size - 1) == 0);
}

/// The output buffer outlives the runs, so that its pages are already
/// mapped when a timed run starts, as they are in a long-running program.
std::vector<uint8_t>& chunk_buffer()
{
	static std::vector<uint8_t> buf(chunk_size, 1);
	return buf;
}

std::vector<uint8_t>& input_buffer()
{
	static std::vector<uint8_t> buf(chunk_size, 1);
	return buf;
}

lzma_ret init_encoder(lzma_stream* strm, const lzma_filter* filters, uint32_t threads,
		uint64_t block_size)
{
	if (threads <= 1)
		return lzma_stream_encoder(strm, filters, LZMA_CHECK_CRC64);
	lzma_mt mt;
	// Fields not set below must be zero: among them are the timeout, where 0 lets lzma_code block
	// until it has progress to report, and the reserved members.
	memset(&mt, 0, sizeof(mt));
	mt.threads = threads;
	mt.block_size = block_size;
	mt.filters = filters;
	mt.check = LZMA_CHECK_CRC64;
	return lzma_stream_encoder_mt(strm, &mt);
}

} // namespace

double base_compress(const std::string& in, const lzma_filter* filters, uint32_t threads,
		const std::string& out_path, std::string* out, uint64_t block_size)
{
	// Sized and touched before the clock starts: allocation is not coding.
	// The bound is for one block; more blocks add a header each.
	const size_t bound = lzma_stream_buffer_bound(in.size()) + in.size() / 256 + (1 << 20);
	if (out->size() < bound)
		out->resize(bound);

	// The clock covers encoder setup, coding, writing and closing the file, but not the resizing
	// of `out` before and after.
	const double start = now();
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_ret ret = init_encoder(&strm, filters, threads, block_size);
	if (ret != LZMA_OK)
		die_lzma("encoder initialisation", ret);
	strm.next_in = reinterpret_cast<const uint8_t*>(in.data());
	strm.avail_in = in.size();
	strm.next_out = reinterpret_cast<uint8_t*>(&(*out)[0]);
	strm.avail_out = out->size();
	// All the input is present from the start, so LZMA_FINISH is right on the first call. Should
	// the output space run out, repeated calls without progress end in LZMA_BUF_ERROR and so in
	// die_lzma, not in an endless loop.
	do
		ret = lzma_code(&strm, LZMA_FINISH);
	while (ret == LZMA_OK);
	if (ret != LZMA_STREAM_END)
		die_lzma("encoding", ret);
	const size_t out_size = static_cast<size_t>(strm.total_out);
	lzma_end(&strm);

	const int fd = create_file(out_path);
	write_all(fd, reinterpret_cast<const uint8_t*>(out->data()), out_size, out_path);
	if (close(fd) != 0)
		die_errno("cannot close", out_path);
	const double seconds = now() - start;

	// Cuts the string from the bound down to the real stream only after the time is taken. A
	// caller that passes the same string again has it grown back before the next clock start.
	out->resize(out_size);
	return seconds;
}

double base_decompress(const std::string& in_path, sink where, const std::string& out_path,
		uint32_t threads, decode_info* info)
{
	// Both buffers are fetched before the clock starts, since the first call of each accessor
	// allocates and fills its buffer.
	std::vector<uint8_t>& out_buf = chunk_buffer();
	std::vector<uint8_t>& in_buf = input_buffer();

	const double start = now();
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_ret ret;
	if (threads <= 1) {
		ret = lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED);
	} else {
		lzma_mt mt;
		memset(&mt, 0, sizeof(mt));
		mt.flags = LZMA_CONCATENATED;
		mt.threads = threads;
		// With no limit here the decoder does not drop to fewer threads to save memory; the limit
		// below, at which it would give up, is off too.
		mt.memlimit_threading = UINT64_MAX;
		mt.memlimit_stop = UINT64_MAX;
		ret = lzma_stream_decoder_mt(&strm, &mt);
	}
	if (ret != LZMA_OK)
		die_lzma("decoder initialisation", ret);

	const int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (in_fd < 0)
		die_errno("cannot open", in_path);
	const int fd = where == sink::discard ? -1 : create_file(out_path);
	// Length of the zero run seen but not yet put in the file. It stays 0 for the other sinks, so
	// the ftruncate after the loop concerns sparse files alone.
	off_t pending_hole = 0;
	lzma_action action = LZMA_RUN;
	do {
		// Input is refilled only when the decoder has used it all, because the read overwrites the
		// same buffer.
		if (strm.avail_in == 0 && action == LZMA_RUN) {
			const ssize_t n = read(in_fd, in_buf.data(), in_buf.size());
			if (n < 0)
				die_errno("cannot read", in_path);
			strm.next_in = in_buf.data();
			// At the end of the file this is 0 and the action becomes LZMA_FINISH. With
			// LZMA_CONCATENATED the decoder needs that: another stream could follow, so it does
			// not return LZMA_STREAM_END before it is told that the input is over.
			strm.avail_in = static_cast<size_t>(n);
			if (n == 0)
				action = LZMA_FINISH;
		}
		strm.next_out = out_buf.data();
		strm.avail_out = out_buf.size();
		ret = lzma_code(&strm, action);
		if (ret != LZMA_OK && ret != LZMA_STREAM_END)
			die_lzma("decoding", ret);
		// The threaded decoder frees its input buffers as blocks finish, so
		// its figure at the end is below what it held at its peak.
		info->memusage = std::max(info->memusage, lzma_memusage(&strm));
		// The output space is renewed on each pass, so this is what this one call produced. It can
		// be less than a full buffer, or 0, when the input ran out first.
		const size_t n = out_buf.size() - strm.avail_out;
		if (where == sink::file) {
			write_all(fd, out_buf.data(), n, out_path);
		} else if (where == sink::sparse_file) {
			// Only a full buffer of zeros becomes a hole; a shorter piece is written even if it is
			// all zero. Three zero buffers of 1 MiB followed by data give one seek of 3 MiB and
			// then the write.
			if (n == out_buf.size() && all_zero(out_buf.data(), n)) {
				pending_hole += static_cast<off_t>(n);
			} else if (n > 0) {
				if (pending_hole > 0 && lseek(fd, pending_hole, SEEK_CUR) < 0)
					die_errno("cannot seek in", out_path);
				pending_hole = 0;
				write_all(fd, out_buf.data(), n, out_path);
			}
		}
	} while (ret == LZMA_OK);

	// Seeking does not lengthen a file, so a hole at the very end has to be made by setting the
	// length to the total decoded size.
	if (pending_hole > 0 && ftruncate(fd, static_cast<off_t>(strm.total_out)) != 0)
		die_errno("cannot extend", out_path);
	if (fd >= 0 && close(fd) != 0)
		die_errno("cannot close", out_path);
	close(in_fd);
	info->size = strm.total_out;
	lzma_end(&strm);
	return now() - start;
}

namespace {

void pread_all(int fd, uint8_t* p, size_t size, uint64_t pos, const std::string& path)
{
	// Callers ask for exact ranges, so reaching the end of the file early is a failure like a read
	// error, not a short result.
	while (size > 0) {
		const ssize_t n = pread(fd, p, size, static_cast<off_t>(pos));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			die_errno("cannot read", path);
		p += n;
		size -= static_cast<size_t>(n);
		pos += static_cast<uint64_t>(n);
	}
}

} // namespace

double base_decode_range(const std::string& in_path, uint64_t begin, uint64_t end,
		std::string* out)
{
	const double start = now();
	const int fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		die_errno("cannot open", in_path);
	const off_t size = lseek(fd, 0, SEEK_END);
	// A stream has at least a header and a footer of equal size. The check also keeps the footer's
	// offset below from wrapping under zero.
	if (size < static_cast<off_t>(2 * LZMA_STREAM_HEADER_SIZE))
		die_errno("too small:", in_path);

	uint8_t footer[LZMA_STREAM_HEADER_SIZE];
	pread_all(fd, footer, sizeof(footer), static_cast<uint64_t>(size) - sizeof(footer), in_path);
	lzma_stream_flags flags;
	lzma_ret ret = lzma_stream_footer_decode(&flags, footer);
	if (ret != LZMA_OK)
		die_lzma("lzma_stream_footer_decode", ret);
	// The footer stores the size of the index, which lies directly before it. With a 12-byte
	// footer, a file of 1000 bytes and an index of 20 has its index at 968.
	std::vector<uint8_t> index_bytes(flags.backward_size);
	pread_all(fd, index_bytes.data(), index_bytes.size(),
			static_cast<uint64_t>(size) - sizeof(footer) - flags.backward_size, in_path);
	lzma_index* index = nullptr;
	uint64_t memlimit = UINT64_MAX;
	size_t in_pos = 0;
	ret = lzma_index_buffer_decode(&index, &memlimit, nullptr, index_bytes.data(), &in_pos,
			index_bytes.size());
	if (ret != LZMA_OK)
		die_lzma("lzma_index_buffer_decode", ret);

	std::vector<uint8_t> compressed;
	std::vector<uint8_t>& decoded = chunk_buffer();
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, index);
	// Locate and next return true when there is no such block, hence the negations. An empty
	// range, or a begin at or past the end of the data, decodes nothing.
	bool more = begin < end && !lzma_index_iter_locate(&iter, begin);
	while (more && iter.block.uncompressed_file_offset < end) {
		compressed.resize(iter.block.total_size);
		pread_all(fd, compressed.data(), compressed.size(), iter.block.compressed_file_offset,
				in_path);
		lzma_filter filters[LZMA_FILTERS_MAX + 1];
		lzma_block block = {};
		block.version = 0;
		block.check = flags.check;
		block.filters = filters;
		// The header's size comes from its first byte and has to be set, with the check type and
		// the filter array, before lzma_block_header_decode is called.
		block.header_size = lzma_block_header_size_decode(compressed[0]);
		ret = lzma_block_header_decode(&block, nullptr, compressed.data());
		if (ret != LZMA_OK)
			die_lzma("lzma_block_header_decode", ret);
		if (decoded.size() < iter.block.uncompressed_size)
			decoded.resize(iter.block.uncompressed_size);
		size_t pos = block.header_size;
		size_t out_pos = 0;
		ret = lzma_block_buffer_decode(&block, nullptr, compressed.data(), &pos, compressed.size(),
				decoded.data(), &out_pos, decoded.size());
		// Header decoding allocated the filter options with malloc, as no allocator was given.
		// They are freed only after the block is decoded, which uses them, and before the result
		// is tested.
		for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
			free(filters[i].options);
		if (ret != LZMA_OK)
			die_lzma("lzma_block_buffer_decode", ret);
		if (out != nullptr) {
			const uint64_t first = iter.block.uncompressed_file_offset;
			// Cuts the range to this block and appends to what `out` holds. A block of bytes 1000
			// to 1999 and the range [1500, 3000) give from 1500 and to 2000: 500 bytes from offset
			// 500 of the decoded data.
			const uint64_t from = std::max(begin, first);
			const uint64_t to = std::min(end, first + out_pos);
			out->append(reinterpret_cast<const char*>(decoded.data()) + (from - first),
					static_cast<size_t>(to - from));
		}
		more = !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_NONEMPTY_BLOCK);
	}
	lzma_index_end(index, nullptr);
	close(fd);
	return now() - start;
}

std::string encode(const std::string& in, const lzma_filter* filters, uint32_t threads,
		uint64_t block_size)
{
	std::string out;
	// Writing to /dev/null lets the benchmark's own coding path serve here; the time it returns is
	// dropped.
	base_compress(in, filters, threads, "/dev/null", &out, block_size);
	return out;
}

std::string encode_stored(const std::string& in)
{
	lzma_stream_flags flags;
	memset(&flags, 0, sizeof(flags));
	flags.version = 0;
	flags.check = LZMA_CHECK_CRC64;
	uint8_t header[LZMA_STREAM_HEADER_SIZE];
	if (lzma_stream_header_encode(&flags, header) != LZMA_OK)
		die_lzma("stream header", LZMA_PROG_ERROR);
	std::string out(reinterpret_cast<const char*>(header), sizeof(header));

	lzma_options_lzma opt;
	// No encoder runs with these options. They are there for the block header, which records the
	// LZMA2 dictionary size.
	lzma_lzma_preset(&opt, 0);
	lzma_filter filters[2] = { { LZMA_FILTER_LZMA2, &opt }, { LZMA_VLI_UNKNOWN, nullptr } };
	lzma_block block;
	memset(&block, 0, sizeof(block));
	block.version = 0;
	block.check = LZMA_CHECK_CRC64;
	block.filters = filters;
	// Unknown sizes are left out of the block header; the index holds them instead.
	block.compressed_size = LZMA_VLI_UNKNOWN;
	block.uncompressed_size = LZMA_VLI_UNKNOWN;
	// This call sets block.header_size, which the buffer below and lzma_block_header_encode depend
	// on.
	if (lzma_block_header_size(&block) != LZMA_OK)
		die_lzma("block header size", LZMA_PROG_ERROR);
	std::string block_header(block.header_size, '\0');
	if (lzma_block_header_encode(&block, reinterpret_cast<uint8_t*>(&block_header[0])) != LZMA_OK)
		die_lzma("block header", LZMA_PROG_ERROR);
	out += block_header;

	// LZMA2 chunks of at most 64 KiB: control byte 1 (uncompressed, the
	// dictionary reset) first, 2 (uncompressed) after, the size - 1 in big
	// endian, the bytes; a zero byte ends the data.
	const size_t data_start = out.size();
	for (size_t pos = 0; pos < in.size(); pos += 65536) {
		// n is at least 1, so n - 1 fits two bytes. An input of 65537 bytes gives chunk headers 01
		// FF FF and 02 00 00; an empty input gives only the closing zero byte.
		const size_t n = std::min<size_t>(65536, in.size() - pos);
		out.push_back(pos == 0 ? 1 : 2);
		out.push_back(static_cast<char>((n - 1) >> 8));
		out.push_back(static_cast<char>((n - 1) & 0xFF));
		out.append(in, pos, n);
	}
	out.push_back(0);
	// The index wants the size with the 8-byte CRC64 but without the padding, so it is taken
	// before the padding is added. A 12-byte block header and 5 input bytes give 12 + (3 + 5 + 1)
	// + 8 = 29.
	const uint64_t unpadded = block.header_size + (out.size() - data_start) + 8;
	// The stream header's length is a multiple of four, so aligning the whole string also aligns
	// the block.
	while (out.size() % 4 != 0)
		out.push_back(0);
	// The check covers the uncompressed bytes and is stored lowest byte first, after the padding.
	const uint64_t crc = lzma_crc64(reinterpret_cast<const uint8_t*>(in.data()), in.size(), 0);
	for (int i = 0; i < 8; ++i)
		out.push_back(static_cast<char>(crc >> (8 * i)));

	lzma_index* idx = lzma_index_init(nullptr);
	if (idx == nullptr || lzma_index_append(idx, nullptr, unpadded, in.size()) != LZMA_OK)
		die_lzma("index", LZMA_MEM_ERROR);
	std::string index(lzma_index_size(idx), '\0');
	size_t index_pos = 0;
	if (lzma_index_buffer_encode(idx, reinterpret_cast<uint8_t*>(&index[0]), &index_pos,
			    index.size())
			!= LZMA_OK)
		die_lzma("index", LZMA_PROG_ERROR);
	out += index;
	// The footer must carry the index size, so this is set after the index is complete and before
	// idx is freed.
	flags.backward_size = lzma_index_size(idx);
	lzma_index_end(idx, nullptr);
	uint8_t footer[LZMA_STREAM_HEADER_SIZE];
	if (lzma_stream_footer_encode(&flags, footer) != LZMA_OK)
		die_lzma("stream footer", LZMA_PROG_ERROR);
	out.append(reinterpret_cast<const char*>(footer), sizeof(footer));
	return out;
}

std::string encode_zeros(uint64_t size, const lzma_filter* filters, uint32_t threads)
{
	const std::vector<uint8_t> zeros(chunk_size, 0);
	std::vector<uint8_t>& buf = chunk_buffer();
	std::string out;
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_ret ret = init_encoder(&strm, filters, threads, 0);
	if (ret != LZMA_OK)
		die_lzma("encoder initialisation", ret);
	uint64_t left = size;
	do {
		// A 2.5 MiB request is fed as 1, 1 and 0.5 MiB from the same zero buffer. `left` reaches 0
		// with the last piece, so LZMA_FINISH goes with that piece and with each call after it;
		// size 0 finishes at once and gives an empty stream.
		if (strm.avail_in == 0 && left > 0) {
			strm.next_in = zeros.data();
			strm.avail_in = left < chunk_size ? static_cast<size_t>(left) : chunk_size;
			left -= strm.avail_in;
		}
		strm.next_out = buf.data();
		strm.avail_out = buf.size();
		ret = lzma_code(&strm, left == 0 ? LZMA_FINISH : LZMA_RUN);
		if (ret != LZMA_OK && ret != LZMA_STREAM_END)
			die_lzma("encoding", ret);
		out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - strm.avail_out);
	} while (ret != LZMA_STREAM_END);
	lzma_end(&strm);
	return out;
}

} // namespace bench
