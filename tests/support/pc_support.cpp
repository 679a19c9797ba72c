/*
 * Produces DOS test programs, packs and unpacks them through the PC type handlers, and compares
 * how an original and its packed form start and end. Programs come from nasm, from bcc or from
 * images wrapped in an EXE header, and travel as byte vectors; only the external tools need files,
 * which live in one scratch directory. Packing chooses its handlers by the leading "MZ". The
 * comparison runs both programs in the DOS machine, checks memory and registers at the entry point
 * first, and only then output and exit code.
 */
#include "tests/support/pc_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "codec/packed_format.hpp"
#include "tests/support/capture_stdout.hpp"
#include "io/stream.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"

namespace vel::test {

namespace {

// The tool paths are fixed at compile time by macros. An empty result means the tool was not
// configured, and the callers report it as not installed.
std::string tool(const char* which) {
    std::string w = which;
#ifdef VEL_NASM
    if (w == "nasm") return VEL_NASM;
#endif
#ifdef VEL_BCC
    if (w == "bcc") return VEL_BCC;
#endif
    return {};
}

// Temporary files of the test program, removed when it ends.
struct Scratch {
    std::filesystem::path dir;
    int next = 0;
    Scratch() {
        char tmpl[] = "/tmp/vel-pc-XXXXXX";
        // mkdtemp replaces the X characters in tmpl itself, so the array must be writable and is
        // read only after success.
        if (mkdtemp(tmpl)) dir = tmpl;
    }
    ~Scratch() {
        // With an error_code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path make(const char* ext) {
        char name[64];
        // The counter gives each file its own name, so outputs and logs of earlier calls are not
        // overwritten.
        std::snprintf(name, sizeof name, "f%ld_%d%s", static_cast<long>(getpid()), next++, ext);
        return dir / name;
    }
};

// The directory is created on first use and removed when static objects are destroyed at normal
// exit.
Scratch& scratch() {
    static Scratch s;
    return s;
}

// A file that cannot be opened reads as empty, the same result that the tool wrappers give on
// failure.
Bytes slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string slurp_text(const std::filesystem::path& p) {
    Bytes b = slurp(p);
    return std::string(b.begin(), b.end());
}

// Words are little-endian as in DOS headers, and both bytes must already exist, since nothing here
// grows the buffer.
void put_word(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t get_word(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The low word comes first: the bytes 78 56 34 12 give 0x12345678.
std::uint32_t get_long(const Bytes& b, std::size_t at) {
    return get_word(b, at) | (std::uint32_t{get_word(b, at + 2)} << 16);
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

}  // namespace

bool nasm_available() { return !tool("nasm").empty(); }
bool bcc_available() { return !tool("bcc").empty(); }

// Arguments are wrapped in single quotes for the shell, so a definition or path must not contain
// one. Double quotes inside a definition do reach nasm, which is what data_file relies on.
Bytes assemble(const std::string& source, const std::vector<std::string>& defines, std::string* error) {
    std::string nasm = tool("nasm");
    if (nasm.empty()) {
        if (error) *error = "nasm is not installed";
        return {};
    }
    auto out = scratch().make(".bin");
    auto log = scratch().make(".log");
    std::string cmd = "'" + nasm + "' -f bin -I'" VEL_SOURCE_DIR "/tests/pc_programs/'";
    for (const auto& d : defines) cmd += " '-D" + d + "'";
    // Both output streams go to the log, whose text becomes the error message when the exit status
    // is not zero.
    cmd += " -o '" + out.string() + "' '" VEL_SOURCE_DIR "/tests/pc_programs/" + source + "' > '" +
           log.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        if (error) *error = "nasm failed: " + slurp_text(log);
        return {};
    }
    return slurp(out);
}

Bytes compile_c(const std::string& c_source, std::string* error) {
    std::string bcc = tool("bcc");
    if (bcc.empty()) {
        if (error) *error = "bcc is not installed";
        return {};
    }
    auto src = scratch().make(".c");
    auto out = scratch().make(".com");
    auto log = scratch().make(".log");
    {
        // The inner block closes the file, so the whole source is on disk before bcc reads it.
        std::ofstream f(src);
        f << c_source;
    }
    // Running inside the scratch directory means that whatever bcc leaves in its working directory
    // is removed with the rest.
    std::string cmd = "cd '" + scratch().dir.string() + "' && '" + bcc + "' -ansi -Md -o '" + out.string() +
                      "' '" + src.string() + "' > '" + log.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        if (error) *error = "bcc failed: " + slurp_text(log);
        return {};
    }
    return slurp(out);
}

// The fields are copied into a header that is widened when the relocation table needs it: 3
// entries end at byte 28 + 12 = 40, which takes 3 paragraphs. flat must hold the 32-byte
// description, the whole image and nrel longwords, as the reads are not checked.
Bytes exe_from_flat(const Bytes& flat, std::uint16_t header_paras, const Bytes& overlay) {
    std::uint16_t ip = get_word(flat, 0), cs = get_word(flat, 2), ss = get_word(flat, 4), sp = get_word(flat, 6);
    std::uint16_t min = get_word(flat, 8), max = get_word(flat, 10), nrel = get_word(flat, 12);
    std::uint32_t image_size = get_long(flat, 14);
    std::size_t image_at = 32;
    std::size_t rel_at = image_at + image_size;
    std::uint32_t table_end = 0x1C + 4u * nrel;
    std::uint16_t need = static_cast<std::uint16_t>((table_end + 15) / 16);
    if (header_paras < need) header_paras = need;
    // Starting from zeros leaves the checksum, the overlay number and the padding behind the table
    // at 0.
    Bytes exe(header_paras * 16u, 0);
    exe[0] = 'M';
    exe[1] = 'Z';
    // The overlay is left out of this size, so DOS does not load it with the image.
    std::uint32_t file_size = header_paras * 16u + image_size;
    // A header of 32 bytes and an image of 1000 give 1032: 8 bytes in the last page and 3 pages. A
    // remainder of 0 stands for a full last page.
    put_word(exe, 2, static_cast<std::uint16_t>(file_size % 512));
    put_word(exe, 4, static_cast<std::uint16_t>((file_size + 511) / 512));
    put_word(exe, 6, nrel);
    put_word(exe, 8, header_paras);
    put_word(exe, 0x0A, min);
    put_word(exe, 0x0C, max);
    put_word(exe, 0x0E, ss);
    put_word(exe, 0x10, sp);
    put_word(exe, 0x14, ip);
    put_word(exe, 0x16, cs);
    put_word(exe, 0x18, 0x1C);
    for (std::uint32_t i = 0; i < nrel; ++i) {
        std::uint32_t at = get_long(flat, rel_at + 4 * i);
        // Spread the segment:offset split the way linkers do: the segment
        // of a 64 KB frame, the offset within it.
        std::uint16_t seg = static_cast<std::uint16_t>((at >> 4) & 0xF000);
        // An offset of 0x12345 gives segment 0x1000 and offset 0x2345.
        std::uint16_t off = static_cast<std::uint16_t>(at - seg * 16u);
        put_word(exe, 0x1C + 4 * i, off);
        put_word(exe, 0x1E + 4 * i, seg);
    }
    exe.insert(exe.end(), flat.begin() + static_cast<std::ptrdiff_t>(image_at),
               flat.begin() + static_cast<std::ptrdiff_t>(rel_at));
    exe.insert(exe.end(), overlay.begin(), overlay.end());
    return exe;
}

// Fills in only the fields that are not zero and leaves the rest to exe_from_flat; entry 0:0 and
// no relocations follow from the zeros.
Bytes exe_from_image(const Bytes& image, std::uint16_t header_paras) {
    Bytes flat(32 + image.size(), 0);
    std::copy(image.begin(), image.end(), flat.begin() + 32);
    const auto size = static_cast<std::uint32_t>(image.size());
    // The stack segment is the first paragraph behind the image: 1000 bytes give 63, which is byte
    // 1008. The 16 extra paragraphs requested below are the 256 bytes that SP = 0x100 spans.
    put_word(flat, 4, static_cast<std::uint16_t>((size + 15) / 16));
    put_word(flat, 6, 0x100);
    put_word(flat, 8, 0x10);
    put_word(flat, 10, 0x10);
    put_word(flat, 14, static_cast<std::uint16_t>(size));
    put_word(flat, 16, static_cast<std::uint16_t>(size >> 16));
    return exe_from_flat(flat, header_paras);
}

Bytes test_data(std::size_t size, std::uint32_t seed) {
    // Words from a small vocabulary with numbers and a few random bytes: it
    // packs to a third or so, like code and data of real programs.
    static const char* const words[] = {"mov", "push", "call", "data", "segment", "offset", "print",
                                        "table", "value", "loop", "near", "far", "word", "byte"};
    Bytes out;
    // The + 1 gives seed 0 a usable start, because the xorshift below would stay at 0 for good.
    std::uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    while (out.size() < size) {
        std::uint32_t r = next();
        // One draw selects the kind, the word and the separator; a random byte or a number takes a
        // second draw. Six of the eight values give a word.
        switch (r % 8) {
            case 0: out.push_back(static_cast<std::uint8_t>(next())); break;
            case 1: {
                std::string n = std::to_string(next() % 1000);
                out.insert(out.end(), n.begin(), n.end());
                break;
            }
            default: {
                const char* w = words[(r >> 8) % (sizeof words / sizeof words[0])];
                while (*w) out.push_back(static_cast<std::uint8_t>(*w++));
            }
        }
        out.push_back(static_cast<std::uint8_t>(" \n\t,"[(r >> 16) & 3]));
    }
    out.resize(size);
    return out;
}

// The double quotes become part of the definition, so nasm sees a string. The stream closes on
// return, before a caller can pass the path on.
std::string data_file(const Bytes& bytes) {
    auto p = scratch().make(".dat");
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string quoted = p.string();
    quoted.insert(quoted.begin(), '"');
    quoted.push_back('"');
    return quoted;
}

TypeRun set_pc_run(int method, std::uint16_t key, bool verify) {
    return type_pack_run(TYPE_PC, "EXE", method, key, verify);
}

namespace {

bool starts_exe(const Bytes& file) { return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z'; }

}  // namespace

// A missing pack handler leaves status at -1. checked stays false also when the check was not
// asked for or packing failed, so it has to be read together with status.
PackOutcome pack_pc(const TypeRun& run, const Bytes& program, bool check) {
    PackOutcome out;
    MemoryStream src(program);
    MemoryStream dst;
    MemoryStream work;
    TypeHandlers h = type_handlers(TYPE_PC, starts_exe(program));
    if (!h.pack) return out;
    // The progress figure is not wanted among the test's output.
    capture_stdout([&] {
        const TypeResult r = h.pack({src, dst, &work}, run.job);
        out.status = r.status;
        out.stub_name = r.stub_name;
        out.stub_length = r.stub_length;
        out.file = dst.contents();
        if (check && out.status < ST_CANT_PACK) {
            // Packing has moved both streams, so they are rewound before the check reads them.
            src.seek(0, SeekFrom::start);
            dst.seek(0, SeekFrom::start);
            out.checked = h.check && h.check({src, dst}, run.job);
        }
    });
    return out;
}

Bytes unpack_pc(const TypeRun& run, const Bytes& packed, int* status) {
    MemoryStream src(packed);
    MemoryStream dst;
    TypeHandlers h = type_handlers(TYPE_PC, starts_exe(packed));
    // The job is copied so that the run stays unchanged. Turning off take_stored_key makes the key
    // of the run count.
    TypeJob job = run.job;
    job.unpack.take_stored_key = false;
    *status = h.unpack ? static_cast<int>(h.unpack({src, dst}, job).status) : -1;
    return dst.contents();
}

// a is the original and b the packed program, and differences are worded in that order. Failed
// runs are reported first, since without both snapshots there is nothing to compare.
std::string start_difference(const DosRun& a, const DosRun& b, const Bytes& file, bool exe, bool ax_bx) {
    if (!a.error.empty()) return "original: " + a.error;
    if (!b.error.empty()) return "packed: " + b.error;
    if (!a.snapshot_taken) return "original: no start";
    if (!b.snapshot_taken) return "packed: never reached the original's entry point";
    // The load image: where DOS put it and how long it is.
    std::uint32_t start = 0, length = 0;
    if (exe) {
        std::uint32_t last = get_word(file, 2), pages = get_word(file, 4), header = get_word(file, 8) * 16u;
        // This reverses the page count of the header: 3 pages with 8 bytes in the last end at 1536
        // - 504 = 1032, and without a 32-byte header 1000 bytes remain. Clipping to the file keeps
        // a header that claims more from widening the comparison.
        std::uint32_t end = pages * 512 - (last ? 512 - last : 0);
        if (end > file.size()) end = static_cast<std::uint32_t>(file.size());
        start = a.image_segment * 16u;
        length = end - header;
    } else {
        start = a.psp * 16u + 0x100;
        length = static_cast<std::uint32_t>(file.size());
    }
    // This must come before the memory loops: they use addresses taken from a for both runs, and
    // relocated words depend on the load segment.
    if (a.psp != b.psp) return "different PSP segments";
    for (std::uint32_t i = 0; i < length; ++i)
        if (a.memory[start + i] != b.memory[start + i])
            return "load image differs at offset " + hex(i) + ": " + hex(a.memory[start + i]) + " against " +
                   hex(b.memory[start + i]);
    std::uint32_t psp = a.psp * 16u;
    for (std::uint32_t i = 0; i < 256; ++i) {
        if (i == 2 || i == 3) continue;  // the memory top follows the memory given
        if (a.memory[psp + i] != b.memory[psp + i]) return "PSP differs at " + hex(i);
    }
    const DosRegs& x = a.regs;
    const DosRegs& y = b.regs;
    auto reg = [](const char* n, std::uint16_t p, std::uint16_t q) -> std::string {
        if (p == q) return {};
        return std::string(n) + " " + hex(p) + " against " + hex(q);
    };
    // The chain stops at the first register that differs, with its text left in d; if all agree, d
    // is empty and the checks go on. The mask 0x600 keeps the interrupt flag (0x200) and the
    // direction flag (0x400) and ignores the arithmetic ones.
    std::string d;
    if (!(d = reg("CS", x.cs, y.cs)).empty() || !(d = reg("IP", x.ip, y.ip)).empty() ||
        !(d = reg("SS", x.ss, y.ss)).empty() || !(d = reg("SP", x.sp, y.sp)).empty() ||
        !(d = reg("DS", x.ds, y.ds)).empty() || !(d = reg("ES", x.es, y.es)).empty() ||
        (ax_bx && (!(d = reg("AX", x.ax, y.ax)).empty() || !(d = reg("BX", x.bx, y.bx)).empty())) ||
        !(d = reg("DF/IF", x.flags & 0x600, y.flags & 0x600)).empty())
        return d;
    // A near return from the main code pops this word and lands at offset 0 of the PSP, where an
    // INT 20h ends the program.
    if (!exe) {
        // A COM program finds the zero word at the top of its stack.
        if (b.memory[psp + 0xFFFE] != 0 || b.memory[psp + 0xFFFF] != 0) return "the word at FFFE is not 0";
    }
    return {};
}

// Here differences in output and exit code name the packed program first, the reverse of
// start_difference. The minimum_memory option applies to the packed run only.
std::string compare_runs(const Bytes& original, const Bytes& packed, const CompareOptions& options,
                         std::uint64_t* instructions) {
    bool exe = original.size() >= 2 && original[0] == 'M' && original[1] == 'Z';
    DosOptions o;
    o.program_path = options.program_path;
    o.dos_major = options.dos_major;
    o.snapshot_at_start = true;
    DosRun a = run_dos(original, exe, o);
    DosOptions p;
    p.program_path = options.program_path;
    p.dos_major = options.dos_major;
    p.minimum_memory = options.minimum_memory;
    p.stop = true;
    // The stop address is the entry point of the original, taken from its own header and not
    // relocated; the header of the packed file names the stub's entry. A COM program starts at
    // offset 0x100.
    if (exe) {
        p.stop_cs = get_word(original, 0x16);
        p.stop_ip = get_word(original, 0x14);
    } else {
        p.stop_cs = 0;
        p.stop_ip = 0x100;
    }
    DosRun b = run_dos(packed, exe, p);
    // Stored before the comparison, so the caller gets the count even when a difference is
    // returned.
    if (instructions) *instructions = b.instructions_to_snapshot;
    std::string d = start_difference(a, b, original, exe, options.ax_bx);
    if (!d.empty()) return d;
    if (!a.exited) return "the original did not end";
    if (!b.exited) return "the packed program did not end";
    if (a.output != b.output) return "output \"" + b.output + "\" against \"" + a.output + "\"";
    if (a.exit_code != b.exit_code)
        return "exit code " + std::to_string(b.exit_code) + " against " + std::to_string(a.exit_code);
    return {};
}

}  // namespace vel::test
