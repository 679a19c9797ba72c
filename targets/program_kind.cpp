/*
 * Recognises programs by their leading bytes and turns that into advice for the pack command. A
 * shared helper fetches the start of the stream and puts the position back; one check maps those
 * bytes to a type letter, another follows an MZ header to a newer format's signature. pack_notice
 * picks between the two by file type and pack status.
 */
#include "targets/program_kind.hpp"

#include <cstring>

#include "io/command_and_type.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

namespace {

// Up to n of the stream's first bytes; the position is kept.
std::string head(Stream& s, std::size_t n) {
    const std::uint64_t pos = s.tell();
    // A shorter stream gives a shorter string, so callers test its size before indexing.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), n));
    std::string b(k, '\0');
    s.seek(0, SeekFrom::start);
    if (k) read_block(reinterpret_cast<std::uint8_t*>(b.data()), static_cast<std::uint32_t>(k), s);
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    return b;
}

// Goes through an unsigned byte because char may be signed: 0x80 would become 0xFFFFFF80 and spoil
// the ORs that build offsets.
std::uint32_t byte_at(const std::string& b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

}  // namespace

char program_type_letter(Stream& s) {
    const std::string b = head(s, 4);
    if (b.size() >= 2 && b.compare(0, 2, "MZ") == 0) return 'p';
    if (b.size() >= 2 && byte_at(b, 0) == 0x60 && byte_at(b, 1) == 0x1A) return 's';
    // The length 4 is needed because the literal starts with NUL and would otherwise make an empty
    // string.
    if (b.size() == 4 && b == std::string("\0\0\x03\xF3", 4)) return 'a';
    return 0;
}

std::string newer_program_format(Stream& s) {
    // The newer formats keep their header's offset at 0x3C, within an MZ
    // header of at least 4 paragraphs.
    const std::string b = head(s, 0x40);
    if (b.size() < 0x40 || b.compare(0, 2, "MZ") != 0) return {};
    if ((byte_at(b, 8) | byte_at(b, 9) << 8) < 4) return {};
    const std::uint64_t at = byte_at(b, 0x3C) | byte_at(b, 0x3D) << 8 | byte_at(b, 0x3E) << 16 |
                             std::uint64_t{byte_at(b, 0x3F)} << 24;
    // The signature must lie behind the 0x40 header bytes and within the stream: offset 0x80 needs
    // at least 0x84 bytes.
    if (at < 0x40 || s.size() < 4 || at > s.size() - 4) return {};
    const std::uint64_t pos = s.tell();
    char sig[4];
    s.seek(static_cast<std::int64_t>(at), SeekFrom::start);
    read_block(reinterpret_cast<std::uint8_t*>(sig), 4, s);
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    if (std::memcmp(sig, "PE\0\0", 4) == 0) return "PE";
    for (const char* f : {"NE", "LE", "LX"})
        if (std::memcmp(sig, f, 2) == 0) return f;
    return {};
}

std::string pack_notice(Stream& s, std::uint16_t file_type, int status) {
    if (file_type == TYPE_DATA && status < ST_CANT_PACK) {
        static const struct {
            char letter;
            const char* kind;
        } kinds[] = {{'p', "a DOS EXE program"}, {'a', "an Amiga load file"}, {'s', "an Atari ST program"}};
        const char letter = program_type_letter(s);
        // Letter 0 matches no entry, so other data gets no notice.
        for (const auto& k : kinds)
            if (k.letter == letter)
                return std::string("packed as data, but it starts like ") + k.kind + ": -f" + letter +
                       " packs it as a program that still runs";
    }
    if (file_type == TYPE_PC && status == ST_CANT_PACK) {
        const std::string format = newer_program_format(s);
        if (!format.empty())
            return "an MZ file fronting a " + format + " program: only plain DOS programs are packed, the " + format +
                   " part would be lost";
    }
    return {};
}

}  // namespace vel
