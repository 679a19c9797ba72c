// Arbitrary bytes through what tells a packed program and a program's type
// from a file's first bytes: the stub recognition (which walks an Amiga
// header to find the stub hunk), the newer-format test of MZ files and the
// pack command's notice. Each must end without a breach, keep the stream's
// position, and name only what it can stand by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/command_and_type.hpp"
#include "io/stream.hpp"
#include "targets/carried_stub.hpp"
#include "targets/program_kind.hpp"
#include "fuzz_support.hpp"

using vel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 200000) return 0;
    vel::MemoryStream s(std::vector<std::uint8_t>(data, data + size));
    s.seek(static_cast<std::int64_t>(size / 2), vel::SeekFrom::start);
    const vel::CarriedStub stub = vel::carried_stub(s);
    check(s.tell() == size / 2);
    if (stub) {
        // The stub lies whole in the file, with something behind it.
        check(stub.at < size && size - stub.at > stub.length && stub.bytes.size() == stub.length);
        check(stub.method() == 1 || stub.method() == 2);
        s.seek(stub.at + stub.length, vel::SeekFrom::start);
        vel::block_suits_stub(s, stub);
        check(s.tell() == stub.at + stub.length);
    }
    const std::string format = vel::newer_program_format(s);
    check(format.empty() || (size >= 0x40 && data[0] == 'M' && data[1] == 'Z'));
    const char letter = vel::program_type_letter(s);
    check(letter == 0 || letter == 'p' || letter == 'a' || letter == 's');
    for (std::uint16_t type : {vel::TYPE_DATA, vel::TYPE_PC})
        for (int status : {vel::ST_OK, vel::ST_CANT_PACK}) vel::pack_notice(s, type, status);
    return 0;
}
