// The 68000 stubs and ST programs: every 68000 stub of the library beside its
// allowance, with the instructions it runs per unpacked byte on the tests'
// emulated 68000 machines over a few inputs; then ST programs packed with
// both methods, by default and with best packing (-b), beside another ST
// packer (UPX's atari/tos format, --best, when an upx binary is on the
// PATH); a best-packed file larger than the default one is flagged (best
// packing promises never to be).
//
//   m68k_bench [work-dir]
//
// UPX is taken from $VEL_UPX or the PATH. Every input is generated here, the
// same on every machine, except the real 68000 code: the code sections of
// the cross compiler's libgcc and of the 68000 libm that comes with it
// (gcc-m68k-linux-gnu), when this machine has them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tests/support/type_runs.hpp"
#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "targets/stub_name.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"

// The tests' 68000 machines (built into this program).
#include "tests/support/m68k_machine.hpp"

using namespace vel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---------------------------------------------------------------------------
// Files and tools

Bytes slurp(const std::string& p) {
    // A file that can't be opened gives an empty vector and no error, which is why the callers
    // take empty bytes for a missing file or tool. The stream-buffer iterators copy raw bytes, so
    // whitespace in a binary isn't skipped.
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spit(const std::string& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// UPX from $VEL_UPX or the PATH, or empty.
// The code sections of the objects in a static library (in name order), or
// of one shared object; empty when the file or the tools are missing.
Bytes code_sections(const std::string& path, const std::string& dir) {
    // An unreadable path gives an empty result here, including the empty one that libgcc_path()
    // returns when there is no cross compiler. The caller can therefore pass that result on
    // without testing it.
    if (access(path.c_str(), R_OK) != 0) return {};
    // One work directory serves every call, so the command first deletes it. Objects left from an
    // earlier archive would otherwise match *.o and be joined to this one's code.
    const std::string work = dir + "/objs";
    // The length test comes first because size() - 2 on a shorter path would wrap round, and
    // compare would throw for a position out of range.
    const bool archive = path.size() > 2 && path.compare(path.size() - 2, 2, ".a") == 0;
    // The steps are joined with && so that a failed one stops the rest and shows in the status
    // tested below. The cd happens in the child shell and leaves this program's own directory
    // alone. Sorting the object names under LC_ALL=C makes the joined code the same whatever the
    // user's locale.
    std::string cmd = "rm -rf " + quoted(work) + " && mkdir -p " + quoted(work) + " && cd " + quoted(work) + " && ";
    if (archive)
        cmd += "m68k-linux-gnu-ar x " + quoted(path) + " && for o in $(ls *.o | LC_ALL=C sort); do "
               "m68k-linux-gnu-objcopy -O binary -j .text \"$o\" \"$o.bin\" && cat \"$o.bin\"; done > code 2>/dev/null";
    else
        cmd += "m68k-linux-gnu-objcopy -O binary -j .text " + quoted(path) + " code 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    Bytes b = slurp(work + "/code");
    // 68000 instructions are whole words, so an odd length gets one zero byte: 1001 bytes become
    // 1002.
    if (b.size() % 2) b.push_back(0);
    return b;
}

// Where the cross compiler keeps its libgcc, or empty.
std::string libgcc_path() {
    // popen succeeds as long as a shell starts, even with no such compiler. A missing compiler
    // shows only as empty output: fgets then returns null, got is false and the path stays empty.
    FILE* p = popen("m68k-linux-gnu-gcc -print-libgcc-file-name 2>/dev/null", "r");
    if (!p) return {};
    char buf[512] = {};
    const bool got = fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    std::string path = got ? buf : "";
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // An answer without a slash is a bare file name that says nothing of where the library is, so
    // it counts as not found.
    return path.find('/') == std::string::npos ? std::string() : path;
}

// This name doesn't end in .a, so code_sections() takes it as one shared object and copies its
// .text directly instead of unpacking an archive.
const char* const kLibm = "/usr/m68k-linux-gnu/lib/libm.so.6";

// ---------------------------------------------------------------------------
// Generated inputs

struct Rng {
    // The whole state of an xorshift generator. The seed must not be 0, because shifts and
    // exclusive-ors of 0 give 0 again and each draw would then be the same.
    std::uint32_t s;
    // Three shift and exclusive-or steps on 32 bits, with the new state as the result. From state
    // 1 the first step gives 0x2001, the second changes nothing because 0x2001 >> 17 is 0, and the
    // third gives 0x42021, or 270369.
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // The result lies in 0 to n - 1, and n must not be 0. Each draw moves the state on, so adding,
    // dropping or reordering a draw changes everything generated after it, and with it the figures
    // that can be compared between runs.
    unsigned below(unsigned n) { return next() % n; }
};

// A mix of 68000 code as a compiler lays it out: functions that save and
// restore registers, work on registers and on memory through address
// registers, branch within themselves, call one another (near ones with
// bsr, others through absolute addresses that an ST program's fixup list
// relocates) and take the addresses of tables and strings. In an ST
// program it is entered at a head that sums the program's text and data,
// prints the sum and ends.
std::string mix_source(std::size_t functions, std::uint32_t seed, bool st_program) {
    static const char* const sizes[] = {".l", ".w", ".b"};
    static const char* const alu[] = {"add", "sub", "and", "or", "cmp"};
    static const char* const cond[] = {"beq", "bne", "bge", "blt", "bhi", "bls", "bcc", "bcs"};
    static const char* const words[] = {"file", "open", "read", "error", "disk", "drive", "sector", "track",
                                        "memory", "buffer", "screen", "window", "colour", "press", "key",
                                        "any", "the", "of", "not", "found", "insert", "into", "write", "protected"};
    Rng r{seed};
    std::string s = "        .text\n";
    auto line = [&](const std::string& l) { s += "        " + l + "\n"; };
    // Gives a register name from a range that starts at from and holds span registers. The callers
    // use ('d', 0, 8) for d0 to d7 and ('a', 0, 7) for a0 to a6, which leaves out a7, the stack
    // pointer.
    auto reg = [&](char kind, unsigned from, unsigned span) {
        std::string t(1, kind);
        return t += std::to_string(from + r.below(span));
    };
    // The branch targets within function f.
    auto label = [](std::size_t f, std::size_t k) {
        // The function's number is part of the label, as in l3_2 for label 2 of function 3,
        // because all functions are assembled as one source and their labels must not clash.
        std::string t = "l";
        t += std::to_string(f);
        t += '_';
        return t += std::to_string(k);
    };
    // The head gives a packed program something to get wrong: its printed sum covers each byte
    // from start to data_end, so one badly unpacked byte or fixup shows in the output. Both ends
    // are absolute addresses and so need relocation themselves. The functions behind the head are
    // there to be packed and summed; the head ends the program without calling them.
    if (st_program) {
        // The sum is complete before the digits are written, so it covers the zeros the file holds
        // there. The digits go in from the last to the first, one for each low four bits of d0,
        // and dbra from 7 makes eight turns. GEMDOS call 9 then prints the message, addq drops its
        // 6 bytes of arguments (4 + 2), and call 0 ends the program.
        s += "start:  move.l  #start,a0\n"
             "        move.l  #data_end,a1\n"
             "        moveq   #0,d0\n"
             "        moveq   #0,d1\n"
             "1:      move.b  (a0)+,d1\n"
             "        add.l   d1,d0\n"
             "        cmp.l   a1,a0\n"
             "        bne.s   1b\n"
             "        lea     digits_end,a0\n"
             "        moveq   #7,d2\n"
             "2:      move.b  d0,d1\n"
             "        and.w   #15,d1\n"
             "        move.b  hexdigits(pc,d1.w),-(a0)\n"
             "        lsr.l   #4,d0\n"
             "        dbra    d2,2b\n"
             "        move.l  #message,-(sp)\n"
             "        move.w  #9,-(sp)\n"
             "        trap    #1\n"
             "        addq.l  #6,sp\n"
             "        clr.w   -(sp)\n"
             "        trap    #1\n"
             "hexdigits: .ascii \"0123456789ABCDEF\"\n";
    }
    for (std::size_t f = 0; f < functions; ++f) {
        s += "f" + std::to_string(f) + ":\n";
        line("movem.l d2-d7/a2-a6,-(sp)");
        // A function has 12 to 71 instructions and one label before every sixth. The count rounds
        // up to match the labels written in the loop: 12 instructions give (12 + 5) / 6 = 2, at 0
        // and 6, and 71 give 12, the last at 66. A larger count would let a branch name a label
        // that doesn't exist.
        const unsigned n = 12 + r.below(60);
        const unsigned labels = (n + 5) / 6;
        for (unsigned i = 0; i < n; ++i) {
            if (i % 6 == 0) s += label(f, i / 6) + ":\n";
            // The size, displacement and target are drawn for every instruction, whether its case
            // uses them or not. Moving a draw into the cases that need it would change the whole
            // generated program.
            const char* sz = sizes[r.below(3)];
            // The displacement is even, from 0 to 126, so it doesn't by itself make a word or long
            // access odd, and it fits the signed 16-bit field of the addressing mode.
            const std::string d = std::to_string(2 * r.below(64));
            const std::string target = label(f, r.below(labels));
            // Cases 0 to 16 are written out and 17 falls to default, so the bound must stay one
            // above the last numbered case for default to be drawn.
            switch (r.below(18)) {
                case 0: line(std::string("move") + sz + " " + reg('d', 0, 8) + "," + reg('d', 0, 8)); break;
                case 1: line(std::string("move") + sz + " " + d + "(" + reg('a', 0, 7) + ")," + reg('d', 0, 8)); break;
                case 2: line(std::string("move") + sz + " " + reg('d', 0, 8) + "," + d + "(" + reg('a', 0, 7) + ")"); break;
                case 3: line("lea     " + d + "(" + reg('a', 0, 7) + ")," + reg('a', 0, 7)); break;
                // The ranges of the constants are those the instructions can encode: 1 to 8 for
                // addq and for the shift count of lsl, and -128 to 127 for moveq. A value outside
                // them would not assemble as written.
                case 4: line(std::string("addq") + sz + " #" + std::to_string(1 + r.below(8)) + "," + reg('d', 0, 8)); break;
                case 5:
                    line(std::string(alu[r.below(5)]) + sz + " " + reg('d', 0, 8) + "," + reg('d', 0, 8));
                    break;
                case 6: line(std::string("cmp") + sz + " #" + std::to_string(r.below(100)) + "," + reg('d', 0, 8)); break;
                case 7: line(std::string(cond[r.below(8)]) + ".w " + target); break;
                case 8: line("moveq   #" + std::to_string(static_cast<int>(r.below(256)) - 128) + "," + reg('d', 0, 8)); break;
                case 9: line(std::string("move") + sz + " (" + reg('a', 0, 7) + ")+," + reg('d', 0, 8)); break;
                case 10: line(std::string("tst") + sz + " " + reg('d', 0, 8)); break;
                case 11: line("lsl.l   #" + std::to_string(1 + r.below(8)) + "," + reg('d', 0, 8)); break;
                case 12: line("dbra    " + reg('d', 0, 8) + "," + target); break;
                case 13: {
                    // Calls: near ones with bsr, the others through their addresses.
                    const std::size_t to = r.below(static_cast<unsigned>(functions));
                    // The distance is taken as larger less smaller because both numbers are
                    // unsigned, and to - f would wrap for an earlier function. Function 10 reaches
                    // 6 to 14 with bsr.w, which is relative and needs no fixup. The rest get jsr
                    // with an absolute address, which puts an entry in an ST program's fixup list.
                    const bool near = (to > f ? to - f : f - to) <= 4;
                    line((near ? "bsr.w   f" : "jsr     f") + std::to_string(to));
                    break;
                }
                case 14: line("move.l  #" + std::string(r.below(2) ? "table" : "strings") + "+" + d + "," + reg('a', 0, 7)); break;
                case 15: line("clr" + std::string(sz) + " " + d + "(" + reg('a', 0, 7) + ")"); break;
                case 16: line("swap    " + reg('d', 0, 8)); break;
                default: line("move.l  " + reg('a', 0, 7) + "," + reg('a', 0, 7)); break;
            }
        }
        line("movem.l (sp)+,d2-d7/a2-a6");
        line("rts");
    }
    // The table holds long words, so it must start at an even address, and .even sees to that. The
    // labels table and strings are also the operands of the address loads generated above, so both
    // must be there even when no function is.
    s += "        .data\n        .even\ntable:\n";
    // Every second function gets an entry, so 5 functions give f0, f2 and f4. In an ST program
    // each entry is one more address to relocate, this time in the data.
    for (std::size_t f = 0; f < functions; f += 2) s += "        .long   f" + std::to_string(f) + "\n";
    s += "strings:\n";
    // One string for each two functions, of 2 to 7 words. The bound of 24 in the draw is the
    // length of the word list and has to follow it if words are added or taken out.
    for (std::size_t f = 0; f < functions / 2; ++f) {
        std::string t;
        for (unsigned w = 2 + r.below(6); w > 0; --w) t += std::string(words[r.below(24)]) + (w > 1 ? " " : "");
        s += "        .asciz  \"" + t + "\"\n";
    }
    if (st_program) {
        // These three strings must stay next to each other in this order: the print call starts at
        // message and runs through the digits and the line end to the closing zero. data_end
        // stands before .bss, so the sum leaves out the 4096 bytes that aren't in the file.
        s += "message: .ascii \"sum \"\ndigits: .ascii \"00000000\"\ndigits_end: .asciz \"\\r\\n\"\n"
             "        .even\ndata_end:\n        .bss\n        .space  4096\n";
    }
    return s;
}

// An ST program whose data are the given bytes behind the head of the
// generated programs (which sums text and data, prints the sum and ends).
std::string wrapped_source(const std::string& data_path) {
    // With no functions the source is only the head, an empty table and the message. The file's
    // bytes go in at the start of the data section, ahead of the table, so they lie between start
    // and data_end and are summed. The 14 is the length of the directive line being replaced:
    // eight spaces, .data and the newline.
    std::string s = mix_source(0, 1, true);
    const auto at = s.find("        .data\n");
    return s.substr(0, at) + "        .data\n        .even\n        .incbin \"" + data_path + "\"\n" + s.substr(at + 14);
}

// ---------------------------------------------------------------------------
// Packing through the type handlers, as "p -f<type> -m<method> [-k] [-v]" does

struct Variant {
    // One way of packing. A key of 0 means no key, which main turns into the keyed flag of
    // stub_name() with v.key != 0.
    int method;
    std::uint16_t key;
    bool verify;
};
// Both methods, each plain, with a key, with verifying and with both. These are the eight stubs of
// each prefix in kAllowance, so {1, 0x5A3C, true} under ST goes with ST_1KV.BIN.
constexpr Variant kVariants[] = {{1, 0, false}, {1, 0x5A3C, false}, {1, 0, true}, {1, 0x5A3C, true},
                                 {2, 0, false}, {2, 0x5A3C, false}, {2, 0, true}, {2, 0x5A3C, true}};

test::TypeRun set_run(std::uint16_t type, const std::string& prefix, const Variant& v) {
    return test::type_pack_run(type, prefix, v.method, v.key, v.verify);
}

using Packed = test::TypePacked;

Packed pack_file(const test::TypeRun& run, const Bytes& input) { return test::pack_as_type(run, input); }

// ---------------------------------------------------------------------------
// The stubs

// Every record of the library: name and body size, in library order.
std::vector<std::pair<std::string, std::size_t>> library_records() {
    // The unpacked length is a big-endian number in bytes 4 to 7 of the packed library: 00 00 40
    // 00 is 16384. Each byte is widened before its shift, since a plain int would overflow on a
    // large top byte.
    const std::uint32_t length = std::uint32_t{kStubLibrary[4]} << 24 | std::uint32_t{kStubLibrary[5]} << 16 |
                                 std::uint32_t{kStubLibrary[6]} << 8 | kStubLibrary[7];
    Bytes lib(length + 32);
    // Starts at 0, so a library that yields nothing gives an empty list. The walk below goes by
    // this count, not by the size of the buffer, which is 32 bytes longer than the stated length.
    std::size_t produced = 0;
    unpack_in_memory(kStubLibrary, kStubLibrarySize, lib.data(), lib.size(), &produced);
    std::vector<std::pair<std::string, std::size_t>> out;
    std::size_t at = 0;
    // A record is a name, a zero byte, a two-byte big-endian body size and the body. For ST_1.BIN
    // at 0 with a body of 700 bytes, the zero is at 8, the size at 9 and 10 and the body at 11, so
    // the next record starts at 8 + 3 + 700 = 711.
    while (at < produced) {
        const auto nul = std::find(lib.begin() + static_cast<std::ptrdiff_t>(at), lib.begin() + static_cast<std::ptrdiff_t>(produced), 0);
        const std::size_t name_end = static_cast<std::size_t>(nul - lib.begin());
        // Stops at a tail too short to hold the zero and the size. This also covers a name with no
        // zero after it, for which find returns the end of the data.
        if (name_end + 3 > produced) break;
        const std::size_t n = std::size_t{lib[name_end + 1]} << 8 | lib[name_end + 2];
        out.emplace_back(std::string(lib.begin() + static_cast<std::ptrdiff_t>(at), nul), n);
        at = name_end + 3 + n;
    }
    return out;
}

// Each 68000 stub's size in the library's table of stubs.
const std::map<std::string, std::size_t> kAllowance = {
    {"MC68_1.BIN", 562}, {"MC68_1K.BIN", 574}, {"MC68_1V.BIN", 644}, {"MC68_1KV.BIN", 656},
    {"MC68_2.BIN", 504}, {"MC68_2K.BIN", 558}, {"MC68_2V.BIN", 594}, {"MC68_2KV.BIN", 648},
    {"ST_1.BIN", 700},   {"ST_1K.BIN", 712},   {"ST_1V.BIN", 782},   {"ST_1KV.BIN", 794},
    {"ST_2.BIN", 642},   {"ST_2K.BIN", 696},   {"ST_2V.BIN", 732},   {"ST_2KV.BIN", 786},
    {"AM_1.BIN", 584},   {"AM_1K.BIN", 596},   {"AM_1V.BIN", 676},   {"AM_1KV.BIN", 688},
    {"AM_2.BIN", 496},   {"AM_2K.BIN", 528},   {"AM_2V.BIN", 588},   {"AM_2KV.BIN", 624},
};

struct Input {
    std::string name;
    Bytes bytes;
};

// Instructions per unpacked byte, or a negative value with a reason.
struct Measure {
    // A figure and a fault can stand together: when the unpacked bytes differ, the instructions
    // were still counted and are shown. The figure stays negative, and number() prints a dash,
    // when there was no complete run to count.
    double per_byte = -1;
    std::string fault;  // empty: the unpacked image was right
};

constexpr std::uint32_t kRawLoad = 0x10000;

// Packs the input, runs the packed file from its load address and stops when the processor comes
// to the address where the unpacked code begins. The instructions up to that moment are the stub's
// own, and the memory kept from there is compared with the input.
Measure measure_raw(const test::TypeRun& run, const Input& in) {
    Measure m;
    const Packed p = pack_file(run, in.bytes);
    if (p.status != ST_OK || !p.checked) {
        m.fault = "not packed (status " + std::to_string(p.status) + ")";
        return m;
    }
    test::M68kOptions o;
    o.stop = true;
    o.stop_pc = kRawLoad;  // exec offset 0
    o.end_at_snapshot = true;
    // The kept range must be exactly the input's length, since the comparison below is of whole
    // vectors and one extra byte would make them differ.
    o.keep_from = kRawLoad;
    o.keep_length = static_cast<std::uint32_t>(in.bytes.size());
    const test::M68kRun r = test::run_raw_68000(p.file, kRawLoad, 0, o);
    if (!r.snapshot_taken) {
        m.fault = "never entered the code: " + r.error;
        return m;
    }
    if (r.memory != in.bytes) m.fault = "unpacked code differs";
    m.per_byte = static_cast<double>(r.instructions_to_snapshot) / static_cast<double>(in.bytes.size());
    return m;
}

// The input as the text of an absolute ST program.
Bytes st_wrap(const Bytes& text) {
    // The 28-byte header of an ST program: the 0x601A mark, six big-endian longs of which only the
    // first, the text size, isn't 0, and a closing word. A text of 32768 bytes is written as 00 00
    // 80 00. The nonzero closing word marks the program as absolute, with nothing to relocate.
    Bytes out = {0x60, 0x1A};
    for (std::uint32_t v : {static_cast<std::uint32_t>(text.size()), 0u, 0u, 0u, 0u, 0u})
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out.push_back(0xFF);
    out.push_back(0xFF);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), 4, 0);  // an empty fixup list
    return out;
}

Measure measure_st(const test::TypeRun& run, const Input& in) {
    Measure m;
    const Bytes prg = st_wrap(in.bytes);
    const Packed p = pack_file(run, prg);
    if (p.status != ST_OK || !p.checked) {
        m.fault = "not packed (status " + std::to_string(p.status) + ")";
        return m;
    }
    test::M68kOptions o;
    o.stop = true;
    o.stop_pc = test::kStText;
    o.end_at_snapshot = true;
    o.keep_from = test::kStText;
    o.keep_length = static_cast<std::uint32_t>(in.bytes.size());
    const test::M68kRun r = test::run_st_program(p.file, o);
    if (!r.snapshot_taken) {
        m.fault = "never entered the program: " + r.error;
        return m;
    }
    if (r.memory != in.bytes) m.fault = "unpacked text differs";
    // Everything after the 28-byte header counts as unpacked, including the four bytes of the
    // fixup list, so an input of 32768 bytes is divided by 32772.
    m.per_byte = static_cast<double>(r.instructions_to_snapshot) / static_cast<double>(prg.size() - 28);
    return m;
}

#if defined(VEL_HAVE_AMIGA_MACHINE)
// A one-hunk load file: code that sums the bytes behind it and returns the
// sum, then the input.
Bytes amiga_program(const Bytes& payload) {
    // The payload is reached relative to the program counter, so the hunk needs no relocation
    // table. The loop counts down after adding, so the payload must hold at least one byte. The
    // sum is left in d0, the program's return code, where measure_amiga() can compare it.
    std::string error;
    const Bytes code = test::assemble_m68k(
        "        .text\n"
        "        lea     payload(pc),a0\n"
        "        move.l  #payload_end-payload,d1\n"
        "        moveq   #0,d0\n"
        "        moveq   #0,d2\n"
        "1:      move.b  (a0)+,d2\n"
        "        add.l   d2,d0\n"
        "        subq.l  #1,d1\n"
        "        bne.s   1b\n"
        "        rts\n"
        "payload: .incbin \"payload.bin\"\n"
        "payload_end:\n"
        "        .balign 4\n",
        {{"payload.bin", payload}}, &error);
    if (code.empty()) return {};
    // Hunk sizes are counted in long words, rounded up: 1001 bytes make 251 longs, and the resize
    // below adds the 3 zero bytes that fill them.
    const std::uint32_t longs = static_cast<std::uint32_t>((code.size() + 3) / 4);
    Bytes out;
    auto put = [&](std::uint32_t v) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // A load file's header with no resident libraries and a table of one hunk, numbered 0 to 0,
    // then its size. The code hunk follows with the size again, and the two must agree. The 0x3F2
    // put after the code ends the hunk.
    for (std::uint32_t v : {0x3F3u, 0u, 1u, 0u, 0u, longs, 0x3E9u, longs}) put(v);
    out.insert(out.end(), code.begin(), code.end());
    out.resize(out.size() + (longs * 4 - code.size()), 0);
    put(0x3F2);
    return out;
}

// The Amiga stub's instructions: the packed program's run less the
// original's (both run the same code once the stub has entered it).
Measure measure_amiga(const test::TypeRun& run, const Input& in) {
    Measure m;
    const Bytes file = amiga_program(in.bytes);
    if (file.empty()) {
        m.fault = "could not be assembled";
        return m;
    }
    const Packed p = pack_file(run, file);
    if (p.status != ST_OK || !p.checked) {
        m.fault = "not packed (status " + std::to_string(p.status) + ")";
        return m;
    }
    test::M68kOptions o;
    // There is no snapshot here, so both programs run to their end and the summing loop cancels
    // out. If the original takes 300,000 instructions and the packed one 700,000 for 32,768 bytes,
    // the stub's share is 400,000 / 32,768, about 12.2 a byte.
    const test::M68kRun original = test::run_amiga_program(file, o);
    const test::M68kRun packed = test::run_amiga_program(p.file, o);
    if (!original.exited || !packed.exited) {
        m.fault = "did not run to its end: " + original.error + packed.error;
        return m;
    }
    if (packed.exit_code != original.exit_code) m.fault = "returned another sum";
    m.per_byte = (static_cast<double>(packed.instructions) - static_cast<double>(original.instructions)) /
                 static_cast<double>(in.bytes.size());
    return m;
}
#endif

// ---------------------------------------------------------------------------
// ST programs beside UPX

struct UpxResult {
    std::size_t size = 0;
    std::string note;  // why there is no size
    Bytes file;
};

UpxResult upx_pack(const std::string& upx, const std::string& dir, const Bytes& prg, const std::string& level) {
    UpxResult u;
    // Both names are used again for every program, so the old output is removed before the run.
    // What is there afterwards can then only come from this run.
    const std::string in = dir + "/U.PRG";
    const std::string out = dir + "/UP.PRG";
    spit(in, prg);
    ::unlink(out.c_str());
    const std::string cmd = quoted(upx) + " -q " + level + " -o " + quoted(out) + " " + quoted(in) + " >/dev/null 2>&1";
    // Whether UPX failed or ended well without writing a file, the result is the same: size 0 and
    // no bytes. The callers show the note in place of a size and a dash for the ratio and for
    // Hatari.
    if (std::system(cmd.c_str()) != 0 || access(out.c_str(), F_OK) != 0) {
        u.note = "declined";
        return u;
    }
    // It must be UPX's atari/tos format that came out.
    const std::string list = dir + "/upx-list.txt";
    const std::string lcmd = quoted(upx) + " -l " + quoted(out) + " > " + quoted(list) + " 2>&1";
    const bool listed = std::system(lcmd.c_str()) == 0;
    const Bytes l = slurp(list);
    if (!listed || std::string(l.begin(), l.end()).find("atari/tos") == std::string::npos) {
        u.note = "not atari/tos";
        return u;
    }
    u.file = slurp(out);
    u.size = u.file.size();
    return u;
}

// How the packed program ran beside its original: empty when it printed and
// exited alike.
std::string run_difference(const Bytes& original, const Bytes& packed) {
    // The original runs again for each comparison on the same machine with the same options, so a
    // difference comes from the packing. Output is compared before the exit code; for the
    // generated programs it holds the sum of their text and data.
    test::M68kOptions o;
    const test::M68kRun a = test::run_st_program(original, o);
    const test::M68kRun b = test::run_st_program(packed, o);
    if (!a.exited) return "original did not end: " + a.error;
    if (!b.exited) return "did not end: " + b.error;
    if (a.output != b.output) return "printed \"" + b.output + "\"";
    if (a.exit_code != b.exit_code) return "exit code " + std::to_string(b.exit_code);
    return {};
}

// Hatari, when it is installed, loads a program itself (no TOS) and hands
// its console output and Pterm code to the host.
struct HatariRun {
    // Stays -1 when the command could not be started or did not exit normally, a value no exit
    // code can have.
    int status = -1;
    std::string out;
};

HatariRun hatari(const std::string& dir, const Bytes& prg) {
    HatariRun r;
    const std::string file = dir + "/HATARI.PRG";
    spit(file, prg);
    // A home directory of its own keeps the user's Hatari settings out of the result, and SDL's
    // dummy drivers let it run without a screen or sound. A program that hangs is stopped after 20
    // seconds, and killed 5 seconds later if need be. The timeout then gives its own exit code,
    // which is compared like any other.
    const std::string cmd = "cd " + quoted(dir) + " && mkdir -p home && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME=" +
                            quoted(dir + "/home") + " timeout -k 5 20 hatari --tos none --sound off --fast-forward on " +
                            "--log-level error " + quoted(file) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// How the packed program ran in Hatari beside its original there.
std::string hatari_difference(const HatariRun& original, const std::string& dir, const Bytes& packed) {
    // The original's run is handed in because main compares up to five packed files with it, and
    // each run in Hatari can take as long as the timeout.
    const HatariRun b = hatari(dir, packed);
    if (b.out != original.out) return "printed \"" + b.out.substr(0, 40) + "\"";
    if (b.status != original.status) return "exit code " + std::to_string(b.status);
    return {};
}

std::string ratio(double a, double b) {
    // A size of 0 stands for a file that could not be made, on either side, so there is no ratio
    // to give.
    if (a <= 0 || b <= 0) return "-";
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", a / b);
    return s;
}

std::string number(double v) {
    if (v < 0) return "-";
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", v);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp/vel-m68k-bench";
    ::mkdir(dir.c_str(), 0755);
    if (!test::m68k_machine_available() || !test::m68k_tools_available()) {
        std::printf("m68k_bench needs the unicorn engine and binutils for the 68000\n");
        return 1;
    }
    bool all_ok = true;

    // The inputs of the stub runs.
    std::vector<Input> inputs;
    {
        // None of these inputs is run as a program: the raw and ST runs stop at the first unpacked
        // instruction, and the Amiga program only sums its payload. That is why plain text, or
        // code cut off at 32768 bytes, can serve.
        const std::string text = mix_source(400, 0x13579BDF, false);
        inputs.push_back({"source text", Bytes(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 32768))});
        Bytes libgcc = code_sections(libgcc_path(), dir);
        if (!libgcc.empty()) inputs.push_back({"libgcc code", libgcc});
        std::string error;
        Bytes mix = test::assemble_m68k(mix_source(160, 0x2468ACE1, false), {}, &error);
        if (mix.size() > 32768) mix.resize(32768);
        if (mix.empty()) {
            std::printf("the instruction mix did not assemble: %s\n", error.c_str());
            return 1;
        }
        inputs.push_back({"instr. mix", mix});
    }

    std::printf("68000 stubs: size beside the allowance, 68000 instructions per unpacked byte on the emulated\n"
                "machine from the stub's entry to its jump into the unpacked program\n\n");
    std::printf("inputs:");
    for (const Input& in : inputs) std::printf(" %s %zu bytes;", in.name.c_str(), in.bytes.size());
    std::printf("\n\n| %-12s | %4s | %5s | %5s |", "stub", "size", "allow", "spare");
    for (const Input& in : inputs) std::printf(" %11s |", in.name.c_str());
    std::printf(" %s |\n|--------------|------|-------|-------|", "unpacked image");
    for (std::size_t i = 0; i < inputs.size(); ++i) std::printf("-------------|");
    std::printf("----------------|\n");

    const auto records = library_records();
    std::map<std::string, std::size_t> sizes(records.begin(), records.end());
#if defined(VEL_HAVE_AMIGA_MACHINE)
    // The Amiga rows need both the machine built into this program and a packer for the type in
    // the library. Without the first, measure_amiga() isn't compiled at all.
    const bool amiga = type_supported(TYPE_AMIGA);
#else
    const bool amiga = false;
#endif
    bool am_listed = false;
    for (const char* prefix : {"MC68", "ST", "AM"}) {
        for (const Variant& v : kVariants) {
            const std::string name = stub_name(prefix, v.method, v.key != 0, v.verify);
            const auto found = sizes.find(name);
            if (found == sizes.end()) continue;  // not in this library yet
            // at() throws for a name that isn't in the table, so a new prefix or variant needs its
            // allowance entered there too.
            const std::size_t allowance = kAllowance.at(name);
            // The spare is worked out in signed numbers so that a stub over its allowance shows as
            // negative: 712 against 700 gives -12, where the unsigned difference would be huge.
            std::printf("| %-12s | %4zu | %5zu | %5ld |", name.c_str(), found->second, allowance,
                        static_cast<long>(allowance) - static_cast<long>(found->second));
            if (found->second > allowance) all_ok = false;
            std::string fault;
            const std::string p = prefix;
            if (p == "AM") am_listed = true;
            // The size was already held against the allowance, so an Amiga stub can fail on size
            // even in a build that can't run it. Only the measurements are replaced by dashes.
            if (p == "AM" && !amiga) {
                for (std::size_t i = 0; i < inputs.size(); ++i) std::printf(" %11s |", "-");
                std::printf(" %-14s |\n", "no Amiga packer and machine in this build");
                continue;
            }
            for (const Input& in : inputs) {
                Measure m;
                if (p == "MC68") {
                    m = measure_raw(set_run(TYPE_68000, p, v), in);
                } else if (p == "ST") {
                    m = measure_st(set_run(TYPE_ST, p, v), in);
                } else {
#if defined(VEL_HAVE_AMIGA_MACHINE)
                    m = measure_amiga(set_run(TYPE_AMIGA, p, v), in);
#endif
                }
                // Only the first fault gets into the row, but the remaining inputs are still
                // measured.
                if (fault.empty() && !m.fault.empty()) fault = in.name + ": " + m.fault;
                std::printf(" %11s |", number(m.per_byte).c_str());
            }
            if (!fault.empty()) all_ok = false;
            std::printf(" %-14s |\n", fault.empty() ? "right" : fault.c_str());
        }
    }
    if (!am_listed) std::printf("(no AM stubs in this library yet)\n");

    // ST programs.
    std::vector<Input> programs;
    {
        std::string error;
        std::ifstream f(VEL_SOURCE_DIR "/tests/m68k_programs/st_hello.s");
        const std::string hello((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        programs.push_back({"hello.prg", test::assemble_st_program(hello, false, &error)});
        for (const auto& [functions, seed] : {std::pair<std::size_t, std::uint32_t>{100, 0x0BADF00D}, {640, 0x600DCAFE}}) {
            Bytes prg = test::assemble_st_program(mix_source(functions, seed, true), false, &error);
            // The name carries the size rounded to the nearest KB: 102,000 bytes give 102,512 /
            // 1024, or 100.
            programs.push_back({"mix-" + std::to_string((prg.size() + 512) / 1024) + "k.prg", prg});
        }
        for (const auto& [name, path] :
             {std::pair<std::string, std::string>{"libgcc.prg", libgcc_path()}, {"libm.prg", kLibm}}) {
            const Bytes code = code_sections(path, dir);
            // Missing tools or libraries only shorten the table. A program that was to be built
            // but came out empty is listed all the same, and counts as a failure in the loop
            // below.
            if (code.empty()) continue;
            const std::string data = dir + "/" + name + ".code";
            spit(data, code);
            programs.push_back({name, test::assemble_st_program(wrapped_source(data), false, &error)});
        }
    }
    const std::string upx = bench::find_upx(dir);
    const bool with_hatari = bench::tool_exists("hatari");
    std::printf("\nST programs packed with ST_1 and ST_2 (-m1, -m2), by default and with best packing (-b), beside\n"
                "UPX's atari/tos format (--best); vel/upx: the smallest vel file over UPX's.\n"
                "harness: vel's packed programs on the tests' machine print and exit as the originals.\n"
                "Hatari: each packed file in Hatari's own loader (--tos none) beside the original there, in the\n"
                "order of the vel columns. That loader starts every program with its stack low in the TPA (below\n"
                "0x18000 whatever the program's size), so a packed program that unpacks past it fails there, as it\n"
                "would not under TOS, which puts the stack at the top of the TPA. UPX's stub flushes caches through\n"
                "Ssystem and Supexec, which neither that loader nor the tests' machine serves (and it takes a start\n"
                "with A0 not 0, as the tests' machine gives, for an accessory's).\n");
    if (upx.empty()) std::printf("UPX: n/a here (no upx binary on the PATH, and Debian bookworm has no UPX package)\n");
    if (!with_hatari) std::printf("hatari not available\n");
    std::printf("\n| %-13s | %7s | %7s | %7s | %7s | %7s | %8s | %7s | %-11s | %-23s | %-10s |\n", "program", "size",
                "-m1", "-m1 -b", "-m2", "-m2 -b", "upx best", "vel/upx", "harness", "Hatari", "Hatari upx");
    std::printf("|---------------|---------|---------|---------|---------|---------|----------|---------|-------------|"
                "-------------------------|------------|\n");
    double total_size = 0, total_vel = 0, total_upx = 0, total_upx_all = 0;
    double totals[4] = {0, 0, 0, 0};
    std::vector<std::string> notes, larger;
    for (const Input& prg : programs) {
        if (prg.bytes.empty()) {
            std::printf("| %-13s | could not be built |\n", prg.name.c_str());
            all_ok = false;
            continue;
        }
        const HatariRun original = with_hatari ? hatari(dir, prg.bytes) : HatariRun{};
        // "ok" or "fails" for each packed file in Hatari.
        auto in_hatari = [&](const Bytes& packed, std::string& cell) {
            // The cell gathers one word per packed file in the order of the calls, such as
            // ok/ok/fails/-. That is why a variant that could not be packed still makes a call
            // with empty bytes: its dash keeps the later words in their columns.
            if (!cell.empty()) cell += "/";
            if (!with_hatari || packed.empty()) {
                cell += "-";
                return;
            }
            const std::string d = hatari_difference(original, dir, packed);
            cell += d.empty() ? "ok" : "fails";
        };
        std::size_t vel[4] = {0, 0, 0, 0};  // -m1, -m1 -b, -m2, -m2 -b
        std::string outcome, hatari_vel, hatari_upx;
        for (int k = 0; k < 4; ++k) {
            // k runs through -m1, -m1 -b, -m2 and -m2 -b: halved, it gives the method, and an odd
            // k means best packing. The columns, the totals and the check for larger files all
            // rely on this order.
            const int method = k / 2 + 1;
            const bool best = k % 2 == 1;
            const std::string what = prg.name + " -m" + std::to_string(method) + (best ? " -b" : "");
            test::TypeRun run = set_run(TYPE_ST, "ST", {method, 0, false});
            run.job.pack.best = best;
            const Packed p = pack_file(run, prg.bytes);
            if (p.status != ST_OK || !p.checked) {
                notes.push_back(what + ": not packed (status " + std::to_string(p.status) + ")");
                outcome = "fails";
                in_hatari({}, hatari_vel);
                continue;
            }
            vel[k] = p.file.size();
            const std::string d = run_difference(prg.bytes, p.file);
            if (!d.empty()) {
                notes.push_back(what + ": " + d);
                outcome = "fails";
            }
            in_hatari(p.file, hatari_vel);
        }
        // Only the tests' machine decides here. What Hatari finds is shown in its cell but doesn't
        // change the exit status.
        if (!outcome.empty()) all_ok = false;
        for (int m = 0; m < 2; ++m)
            if (vel[2 * m + 1] > vel[2 * m])
                larger.push_back(prg.name + " -m" + std::to_string(m + 1) + ": best " + std::to_string(vel[2 * m + 1]) +
                                 " bytes, default " + std::to_string(vel[2 * m]));
        UpxResult best;
        if (!upx.empty()) {
            best = upx_pack(upx, dir, prg.bytes, "--best");
            in_hatari(best.file, hatari_upx);
        } else {
            hatari_upx = "-";
        }
        // Zero stands for no file yet, and variants that were not packed are passed over, so a
        // failure can't come out as the smallest.
        std::size_t vel_min = 0;
        for (std::size_t v : vel)
            if (v && (!vel_min || v < vel_min)) vel_min = v;
        const std::string upx_cell = best.size ? std::to_string(best.size) : upx.empty() ? "n/a" : best.note;
        std::printf("| %-13s | %7zu | %7zu | %7zu | %7zu | %7zu | %8s | %7s | %-11s | %-23s | %-10s |\n",
                    prg.name.c_str(), prg.bytes.size(), vel[0], vel[1], vel[2], vel[3], upx_cell.c_str(),
                    ratio(static_cast<double>(vel_min), static_cast<double>(best.size)).c_str(),
                    outcome.empty() ? "as original" : outcome.c_str(), hatari_vel.c_str(), hatari_upx.c_str());
        total_size += static_cast<double>(prg.bytes.size());
        for (int k = 0; k < 4; ++k) totals[k] += static_cast<double>(vel[k]);
        total_upx_all += static_cast<double>(best.size);
        // Only programs that UPX packed go into the two sums behind the ratio, so both cover the
        // same set. Counting vel's bytes for a declined program would make vel look worse than it
        // is.
        if (best.size) {
            total_vel += static_cast<double>(vel_min);
            total_upx += static_cast<double>(best.size);
        }
    }
    std::printf("| %-13s | %7.0f | %7.0f | %7.0f | %7.0f | %7.0f | %8s | %7s | %-11s | %-23s | %-10s |\n", "total",
                total_size, totals[0], totals[1], totals[2], totals[3],
                upx.empty() ? "n/a" : std::to_string(static_cast<long>(total_upx_all)).c_str(),
                ratio(total_vel, total_upx).c_str(), "", "", "");
    std::printf("best/default in total: -m1 %.4f, -m2 %.4f\n", totals[0] > 0 ? totals[1] / totals[0] : 0.0,
                totals[2] > 0 ? totals[3] / totals[2] : 0.0);
    for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
    for (const std::string& l : larger) std::printf("  BEST PACKING LARGER THAN DEFAULT: %s\n", l.c_str());
    if (!larger.empty()) all_ok = false;
    if (total_upx > 0)
        std::printf("\nvel/upx in total: %.3f (%.0f bytes of vel over %.0f of UPX, the smallest vel file per program)\n",
                    total_vel / total_upx, total_vel, total_upx);
    if (!all_ok) std::printf("\nSOME STUBS OR PACKED PROGRAMS DID NOT DO AS THEY SHOULD, OR BEST PACKING CAME OUT LARGER\n");
    // The exit status covers stub sizes, unpacked images, packed programs' runs and best packing
    // that came out larger. A worse ratio than UPX's is only reported.
    return all_ok ? 0 : 1;
}
