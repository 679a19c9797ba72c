// Arbitrary bytes through unpack_block. The first byte chooses the run:
//   bits 0-1  method of the block's header (0 stored, 1, 2, 3)
//   bit 2     a key is given
//   bit 3     file type PC instead of DATA (the key is then stored)
//   bit 4     the verify command instead of unpack
//   bit 5     the window of option m2
//   bits 6-7  3: the rest is the block as it stands; otherwise a header is
//             built around it with a packed CRC that agrees, so that the
//             decoders see the stream: bytes 1-2 key, 3-5 unpacked length
//             (up to 1 MB), 6-7 unpacked CRC, then the stream.
// Every block is unpacked twice, once with other bytes behind it: nothing
// beyond the block may change the result. The checks abort on any breach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cli/run_settings.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

void put_be(Bytes& out, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Outcome {
    bool fatal = false;
    vel::UnpackResult result{};
    Bytes output;
    std::uint64_t source_pos = 0;
};

Outcome run(const Bytes& input, const vel::CodecParams& params) {
    Outcome o;
    vel::MemoryStream source(input);
    vel::MemoryStream dest;
    try {
        o.result = vel::unpack_block(source, dest, params);
    } catch (const vel::FatalError&) {
        o.fatal = true;
        return o;
    }
    o.output = dest.contents();
    o.source_pos = source.tell();
    return o;
}

std::uint32_t be(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint8_t choice = data[0];
    vel::CodecParams params;
    params.file_type = (choice & 8) ? vel::TYPE_PC : vel::TYPE_DATA;
    params.command = (choice & 16) ? vel::CMD_VERIFY : vel::CMD_UNPACK;
    params.window_size = (choice & 32) ? 4096 : 32768;

    Bytes block;
    if ((choice >> 6) == 3) {
        block.assign(data + 1, data + size);
        params.key = (choice & 4) ? 0x1234 : 0;
    } else {
        if (size < 8) return 0;
        std::uint16_t key = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
        params.key = (choice & 4) ? (key ? key : 1) : 0;
        std::uint32_t unpacked_length = (static_cast<std::uint32_t>(data[3]) << 16 | data[4] << 8 | data[5]) & 0xFFFFF;
        Bytes stream(data + 8, data + size);
        block = {'Q', 'Z', 'V', static_cast<std::uint8_t>(choice & 3)};
        put_be(block, unpacked_length, 4);
        if ((choice & 3) != 0) {
            put_be(block, static_cast<std::uint32_t>(stream.size()), 4);
            block.push_back(data[6]);
            block.push_back(data[7]);
            put_be(block, vel::crc16_update(stream.data(), static_cast<std::uint32_t>(stream.size()), 0), 2);
            block.push_back(0);
            block.push_back(1);
        }
        block.insert(block.end(), stream.begin(), stream.end());
    }

    Outcome a = run(block, params);
    Bytes longer = block;
    for (int i = 0; i < 64; ++i) longer.push_back(static_cast<std::uint8_t>(0x5A ^ i));
    Outcome b = run(longer, params);

    if (block.size() < 8) return 0;
    int method = block[3] & 3;
    std::uint32_t unpacked_length = be(block, 4, 4);
    if (method == 0) {
        // A stored block copies its bytes; short data is the fatal read error.
        check(a.fatal == (block.size() - 8 < unpacked_length));
        if (!a.fatal) check(a.output.size() == unpacked_length && a.result.status == vel::ST_OK);
        return 0;
    }
    if (a.fatal) {
        check(block.size() < 18 || be(block, 8, 4) > block.size() - 18);
        return 0;
    }
    check(!b.fatal);
    std::uint32_t packed_length = be(block, 8, 4);
    int s = a.result.status;
    check(s == vel::ST_OK || s == vel::ST_PACKED_CRC || s == vel::ST_UNPACKED_CRC || s == vel::ST_KEY_REQUIRED ||
          s == vel::ST_WRONG_KEY);
    check(a.result.method == method);
    check(a.output.size() <= unpacked_length);
    if (s == vel::ST_OK && method != 3) check(a.output.size() == unpacked_length);
    if (s == vel::ST_PACKED_CRC) {
        check(a.output.empty() && a.source_pos == 18 && a.result.packed_size == packed_length);
    } else {
        check(a.source_pos == 18u + packed_length && a.result.packed_size == 18u + packed_length);
    }
    if (s == vel::ST_KEY_REQUIRED || s == vel::ST_WRONG_KEY || method == 3) check(a.output.empty());
    // What follows the block changes nothing.
    check(b.result.status == s && b.output == a.output && b.source_pos == a.source_pos);
    return 0;
}
