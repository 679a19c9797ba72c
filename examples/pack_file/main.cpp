// pack_file: packs a file through libvel, writes the packed file, reads it
// back, unpacks it and checks that the original bytes come out.
//
//   pack_file INPUT OUTPUT [d|p|a|s|m|l] [1|2]
//
// The type letter is the program's -f letter (data when left out), the digit
// the method (1 when left out). Exit code 0 when the round trip holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vel/vel.hpp>

namespace {

// An unopenable file returns false and leaves bytes as it was; an empty file returns true with
// bytes emptied.
bool read_file(const char* path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Stream buffer iterators take the raw characters, so whitespace bytes are not skipped; the
    // default-constructed one marks the end.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A failed open puts the stream in its fail state and the write then does nothing, so the one test
// at the end reports that case too.
bool write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Sets type only for a known letter; otherwise the caller's value stays.
bool type_of(char letter, vel::lib::FileType& type) {
    using vel::lib::FileType;
    switch (letter) {
        case 'd': type = FileType::data; return true;
        case 'p': type = FileType::pc; return true;
        case 'a': type = FileType::amiga; return true;
        case 's': type = FileType::st; return true;
        case 'm': type = FileType::m68000; return true;
        case 'l': type = FileType::lynx; return true;
        default: return false;
    }
}

}  // namespace

// Exit code 2 means bad arguments, 1 a failed step of the round trip.
int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: pack_file INPUT OUTPUT [d|p|a|s|m|l] [1|2]\n");
        return 2;
    }
    vel::lib::Options options;
    // The length is tested first, so "dp" is refused rather than read as 'd'; a known letter goes
    // straight into options.type.
    if (argc > 3 && (std::string(argv[3]).size() != 1 || !type_of(argv[3][0], options.type))) {
        std::fprintf(stderr, "pack_file: unknown file type %s\n", argv[3]);
        return 2;
    }
    if (argc > 4) options.method = std::atoi(argv[4]);

    std::vector<std::uint8_t> original;
    if (!read_file(argv[1], original)) {
        std::fprintf(stderr, "pack_file: cannot read %s\n", argv[1]);
        return 1;
    }
    const vel::lib::Result packed = vel::lib::pack(original, options);
    // Tested before OUTPUT is opened, so a failed pack leaves an existing file there untouched.
    if (!packed.packed()) {
        std::fprintf(stderr, "pack_file: %s not packed: %s %s\n", argv[1], vel::lib::status_name(packed.status),
                     packed.message.c_str());
        return 1;
    }
    if (!write_file(argv[2], packed.bytes)) {
        std::fprintf(stderr, "pack_file: cannot write %s\n", argv[2]);
        return 1;
    }

    // Read from disk instead of reusing packed.bytes, so the check covers the written file as
    // well.
    std::vector<std::uint8_t> again;
    if (!read_file(argv[2], again)) {
        std::fprintf(stderr, "pack_file: cannot read %s\n", argv[2]);
        return 1;
    }
    const vel::lib::Result unpacked = vel::lib::unpack(again, options);
    // The vector comparison catches a wrong length as well as wrong bytes, even when the status is
    // good.
    if (!unpacked.ok() || unpacked.bytes != original) {
        std::fprintf(stderr, "pack_file: %s does not unpack to %s: %s\n", argv[2], argv[1],
                     vel::lib::status_name(unpacked.status));
        return 1;
    }
    // The casts make the lengths fit %llu whatever their own integer type.
    std::printf("%s: %llu -> %llu bytes, unpacks to the original (libvel %s)\n", argv[1],
                static_cast<unsigned long long>(packed.unpacked_length),
                static_cast<unsigned long long>(packed.packed_length), vel::lib::version());
    return 0;
}
