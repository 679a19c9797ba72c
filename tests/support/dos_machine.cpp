/*
 * Runs DOS programs for tests in two ways: on an emulated 16-bit CPU with a small built-in DOS,
 * and in batches under DOSBox. run_dos forks a child in which emulate lays out memory and starts
 * the engine; hooks then count and check instructions, check writes and serve interrupts, all
 * through one shared Machine. The child sends its DosRun back over a pipe as bytes, which the
 * parent reads to the end before reaping the child. run_in_dosbox instead writes the programs and
 * batch files to a temporary drive and collects the output and errorlevel files they leave.
 */
#include "tests/support/dos_machine.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(VEL_HAVE_UNICORN) && __has_include(<unicorn/unicorn.h>)
#include <unicorn/unicorn.h>
#define VEL_DOS_MACHINE 1
#endif

namespace vel::test {

namespace {

// Segments count 16-byte paragraphs: the environment starts at 1F00h and has the 256 bytes up to
// the PSP at 2000h.
constexpr std::uint16_t kEnvSegment = 0x01F0;
constexpr std::uint16_t kPsp = 0x0200;
constexpr std::uint16_t kMemoryEnd = 0xA000;  // conventional memory ends at 640 KB
// The same limit as kMemoryEnd, in bytes (A000h * 16). A snapshot starts at address 0, so an index
// into it is a linear address.
constexpr std::uint32_t kSnapshotBytes = 0xA0000;

// The result travels from the child to the parent as a flat byte string.
class Writer {
public:
    // Copies the object's raw bytes. That works because reader and writer are the same binary on
    // either side of a fork; T must hold no pointers or containers.
    template <typename T>
    void pod(const T& v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    }
    // A 64-bit length goes first, so that the reader knows where the field ends.
    void bytes(const std::string& s) {
        pod(static_cast<std::uint64_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    void bytes(const std::vector<std::uint8_t>& s) {
        pod(static_cast<std::uint64_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    std::vector<std::uint8_t> out;
};

// Takes fields back in the order they were written. It keeps a reference to the input, which must
// outlive it, and a field that does not fit makes the call return false.
class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& in) : in_(in) {}
    template <typename T>
    bool pod(T& v) {
        if (pos_ + sizeof v > in_.size()) return false;
        std::memcpy(&v, in_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    template <typename C>
    bool bytes(C& s) {
        std::uint64_t n = 0;
        if (!pod(n) || pos_ + n > in_.size()) return false;
        s.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                 in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }

private:
    const std::vector<std::uint8_t>& in_;
    std::size_t pos_ = 0;
};

// The order of the fields is the format: deserialize must read the same fields in the same order,
// so a new DosRun field has to be added to both.
void serialize(const DosRun& r, Writer& w) {
    w.bytes(r.error);
    w.pod(r.psp);
    w.pod(r.image_segment);
    w.pod(r.memory_top);
    w.pod(r.snapshot_taken);
    w.pod(r.regs);
    w.bytes(r.memory);
    w.pod(r.instructions_to_snapshot);
    w.pod(r.instructions);
    w.pod(r.exited);
    w.pod(r.exit_code);
    w.bytes(r.output);
}

bool deserialize(const std::vector<std::uint8_t>& in, DosRun& r) {
    Reader rd(in);
    // The chain stops at the first field that is cut short, so a stream broken off midway gives
    // false with r partly filled.
    return rd.bytes(r.error) && rd.pod(r.psp) && rd.pod(r.image_segment) && rd.pod(r.memory_top) &&
           rd.pod(r.snapshot_taken) && rd.pod(r.regs) && rd.bytes(r.memory) &&
           rd.pod(r.instructions_to_snapshot) && rd.pod(r.instructions) && rd.pod(r.exited) &&
           rd.pod(r.exit_code) && rd.bytes(r.output);
}

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// Little-endian word; a position at or past the last byte reads as 0 instead of failing.
std::uint16_t word_at(const std::vector<std::uint8_t>& f, std::size_t at) {
    if (at + 1 >= f.size()) return 0;
    return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

#ifdef VEL_DOS_MACHINE

// The state of one emulated run. The hooks receive a pointer to it, so it has to stay in place
// until the engine is closed.
struct Machine {
    uc_engine* uc = nullptr;
    DosOptions opt;
    DosRun run;
    std::uint32_t low = 0;   // the program's memory: [low, high)
    std::uint32_t high = 0;
    std::uint32_t stop_linear = 0;
    std::uint16_t stop_cs = 0;
    std::vector<std::uint8_t> disk;
    // Only one file can be open at a time, under handle 5.
    bool file_open = false;
    std::size_t file_pos = 0;
    // Set by whatever ends the run; on_code stops the engine again if it is still called
    // afterwards, and the loop in emulate ends on it.
    bool finished = false;
    std::uint32_t at = 0;  // linear address of the instruction in hand

    // Keeps the first error only, so that a later one that merely follows from it does not hide
    // the cause. The offset is worked out from the linear address: at 2105h with CS 0210h gives
    // 0210:0005.
    void fail(const std::string& what) {
        if (run.error.empty()) {
            std::uint16_t cs = reg(UC_X86_REG_CS);
            run.error = what + " (CS:IP " + hex(cs, 4) + ":" + hex((at - cs * 16u) & 0xFFFF, 4) + ")";
        }
        finished = true;
        uc_emu_stop(uc);
    }
    void end(int code) {
        run.exited = true;
        run.exit_code = code;
        finished = true;
        uc_emu_stop(uc);
    }
    // The variable is zeroed and 32 bits wide because EFLAGS is read through here too; its upper
    // half is dropped.
    std::uint16_t reg(int r) {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return static_cast<std::uint16_t>(v);
    }
    void set(int r, std::uint16_t v) {
        std::uint32_t x = v;
        uc_reg_write(uc, r, &x);
    }
    // Carry is how int 21h calls report failure: set with an error code in AX, clear on success.
    void set_carry(bool on) {
        std::uint32_t f = 0;
        uc_reg_read(uc, UC_X86_REG_EFLAGS, &f);
        f = on ? (f | 1u) : (f & ~1u);
        uc_reg_write(uc, UC_X86_REG_EFLAGS, &f);
    }
    std::uint8_t byte(std::uint32_t linear) {
        std::uint8_t b = 0;
        uc_mem_read(uc, linear, &b, 1);
        return b;
    }
    DosRegs regs() {
        DosRegs r;
        r.ax = reg(UC_X86_REG_AX);
        r.bx = reg(UC_X86_REG_BX);
        r.cx = reg(UC_X86_REG_CX);
        r.dx = reg(UC_X86_REG_DX);
        r.si = reg(UC_X86_REG_SI);
        r.di = reg(UC_X86_REG_DI);
        r.bp = reg(UC_X86_REG_BP);
        r.sp = reg(UC_X86_REG_SP);
        r.ip = reg(UC_X86_REG_IP);
        r.cs = reg(UC_X86_REG_CS);
        r.ds = reg(UC_X86_REG_DS);
        r.es = reg(UC_X86_REG_ES);
        r.ss = reg(UC_X86_REG_SS);
        r.flags = reg(UC_X86_REG_EFLAGS);
        return r;
    }
    // Inside a code hook the engine's IP is not to be trusted: the
    // instruction's linear address is.
    void snapshot(std::uint32_t linear) {
        run.snapshot_taken = true;
        run.regs = regs();
        run.regs.ip = static_cast<std::uint16_t>(linear - run.regs.cs * 16u);
        run.memory.resize(kSnapshotBytes);
        uc_mem_read(uc, 0, run.memory.data(), kSnapshotBytes);
        // on_code takes the snapshot before it counts the instruction in hand, so this is the
        // number of instructions before the stop point.
        run.instructions_to_snapshot = run.instructions;
    }
    // The whole range must lie in the program's block. high moves when the program resizes that
    // block, so the answer can change during a run.
    bool in_memory(std::uint32_t linear, std::uint32_t size) const {
        return linear >= low && linear + size <= high;
    }
};

// Opcodes that the 8086 does not have: 0F (two-byte opcodes; POP CS on the
// 8086 itself, which nothing should use), 60-6F (186 instructions and the
// 386 prefixes), C0/C1 (shifts by an immediate), C8/C9 (ENTER/LEAVE), D6
// (SALC) and F1 (ICEBP).
bool beyond_8086(std::uint8_t op) {
    return op == 0x0F || (op >= 0x60 && op <= 0x6F) || op == 0xC0 || op == 0xC1 || op == 0xC8 ||
           op == 0xC9 || op == 0xD6 || op == 0xF1;
}

// Called before each instruction. The order matters: a wanted stop is handled first, so the
// instruction there is neither counted nor checked; then come the limit, the address and the
// opcode.
void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
    auto& m = *static_cast<Machine*>(user);
    if (m.finished) {
        uc_emu_stop(uc);
        return;
    }
    // The count must be above 0, so a stop address equal to the entry point does not trigger
    // before anything has run. CS is compared as well, because different segment and offset pairs
    // can give the same linear address.
    if (m.opt.stop && !m.run.snapshot_taken && m.run.instructions > 0 && address == m.stop_linear &&
        m.reg(UC_X86_REG_CS) == m.stop_cs) {
        m.snapshot(static_cast<std::uint32_t>(address));
        if (m.opt.end_at_snapshot) {
            m.finished = true;
            uc_emu_stop(uc);
            return;
        }
    }
    m.at = static_cast<std::uint32_t>(address);
    // With a limit of 1000, the 1000th instruction still runs and the 1001st ends the run before
    // it executes.
    if (++m.run.instructions > m.opt.instruction_limit) {
        m.fail("instruction limit reached");
        return;
    }
    auto linear = static_cast<std::uint32_t>(address);
    if (!m.in_memory(linear, 1)) {
        m.fail("code runs outside the program's memory at " + hex(linear, 5));
        return;
    }
    std::uint8_t bytes[16] = {};
    // A size of 0 still reads one byte, so that the opcode check has something to look at.
    std::uint32_t n = std::min<std::uint32_t>(size ? size : 1, sizeof bytes);
    uc_mem_read(uc, address, bytes, n);
    std::uint32_t i = 0;
    // Skips segment overrides, LOCK and the repeat prefixes to reach the real opcode: 2E 0F is
    // judged by 0F. The 386 size prefixes 66 and 67 are not skipped, so beyond_8086 refuses them.
    while (i < n && (bytes[i] == 0x26 || bytes[i] == 0x2E || bytes[i] == 0x36 || bytes[i] == 0x3E ||
                     bytes[i] == 0xF0 || bytes[i] == 0xF2 || bytes[i] == 0xF3))
        ++i;
    if (i < n && beyond_8086(bytes[i])) {
        m.fail("instruction beyond the 8086 (opcode " + hex(bytes[i], 2) + ") at " + hex(linear, 5));
        return;
    }
    // HLT would wait for a hardware interrupt, and nothing here raises one.
    if (i < n && bytes[i] == 0xF4) m.fail("HLT at " + hex(linear, 5));
}

// Sees the writes of emulated instructions. Writes made by the host through uc_mem_write do not
// pass here, which is why the file read in int21 checks its target itself.
void on_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto& m = *static_cast<Machine*>(user);
    if (!m.in_memory(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size)))
        m.fail("write outside the program's memory at " + hex(static_cast<std::uint32_t>(address), 5));
}

bool on_unmapped(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
    auto& m = *static_cast<Machine*>(user);
    m.fail("access to unmapped memory at " + hex(static_cast<std::uint32_t>(address), 6));
    // False tells the engine that the access was not repaired, so emulation ends with an error;
    // the message set by fail above is the one that stays.
    return false;
}

// Reads up to the NUL or max characters, whichever comes first; the NUL is not part of the result.
std::string read_asciiz(Machine& m, std::uint32_t linear, std::size_t max) {
    std::string s;
    for (std::size_t i = 0; i < max; ++i) {
        std::uint8_t b = m.byte(linear + static_cast<std::uint32_t>(i));
        if (b == 0) break;
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Compares without regard to ASCII case, as DOS does for file names. The casts keep toupper away
// from negative values.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Serves the few DOS functions the tested programs need, chosen by AH, with DS:DX as the pointer
// argument. Results go straight into the registers, and a function not listed ends the run with an
// error instead of returning one to the program.
void int21(Machine& m) {
    std::uint16_t ax = m.reg(UC_X86_REG_AX);
    std::uint8_t ah = static_cast<std::uint8_t>(ax >> 8);
    std::uint8_t al = static_cast<std::uint8_t>(ax);
    std::uint16_t bx = m.reg(UC_X86_REG_BX);
    std::uint16_t cx = m.reg(UC_X86_REG_CX);
    std::uint16_t dx = m.reg(UC_X86_REG_DX);
    std::uint32_t ds_dx = m.reg(UC_X86_REG_DS) * 16u + dx;
    switch (ah) {
        case 0x00: m.end(0); return;
        case 0x02: m.run.output.push_back(static_cast<char>(dx & 0xFF)); return;
        case 0x09:
            // Bounded at 64 KB, so a string without its '$' ends in an error and not in an endless
            // loop.
            for (std::uint32_t i = 0; i < 0x10000; ++i) {
                std::uint8_t b = m.byte(ds_dx + i);
                if (b == '$') return;
                m.run.output.push_back(static_cast<char>(b));
            }
            m.fail("string without '$'");
            return;
        // Current drive in AL, counted from A: as 0, so 2 is C:; AH is kept.
        case 0x19: m.set(UC_X86_REG_AX, static_cast<std::uint16_t>((ax & 0xFF00) | 2)); return;
        // Major version in AL and minor version 0 in AH.
        case 0x30: m.set(UC_X86_REG_AX, static_cast<std::uint16_t>(m.opt.dos_major & 0xFF));
            m.set(UC_X86_REG_BX, 0);
            m.set(UC_X86_REG_CX, 0);
            return;
        case 0x3D: {
            std::string name = read_asciiz(m, ds_dx, 128);
            // The only file that exists is the program itself, opened for reading and once at a
            // time. Anything else gets error 2, file not found.
            if ((al & 7) == 0 && !m.file_open && !m.opt.program_file_missing && same_name(name, m.opt.program_path)) {
                m.file_open = true;
                m.file_pos = 0;
                // Handles 0 to 4 are the standard ones, so the first free handle is 5.
                m.set(UC_X86_REG_AX, 5);
                m.set_carry(false);
            } else {
                m.set(UC_X86_REG_AX, 2);
                m.set_carry(true);
            }
            return;
        }
        case 0x3E:
            if (bx == 5 && m.file_open) {
                m.file_open = false;
                m.set_carry(false);
            } else if (bx <= 4) {
                m.set_carry(false);
            } else {
                // Error 6 is an invalid handle.
                m.set(UC_X86_REG_AX, 6);
                m.set_carry(true);
            }
            return;
        case 0x3F:
            if (bx == 5 && m.file_open) {
                // file_pos never passes the end of the file, so the subtraction cannot wrap. With
                // 100 bytes on disk, the position at 90 and CX at 32, 10 bytes are read; the next
                // call reads 0 with carry clear, which is end of file.
                std::size_t n = std::min<std::size_t>(cx, m.disk.size() - m.file_pos);
                if (!m.in_memory(ds_dx, static_cast<std::uint32_t>(n))) {
                    m.fail("read into memory outside the program's");
                    return;
                }
                uc_mem_write(m.uc, ds_dx, m.disk.data() + m.file_pos, n);
                m.file_pos += n;
                m.set(UC_X86_REG_AX, static_cast<std::uint16_t>(n));
                m.set_carry(false);
            } else if (bx == 0) {
                // Standard input is at its end from the start.
                m.set(UC_X86_REG_AX, 0);
                m.set_carry(false);
            } else {
                m.set(UC_X86_REG_AX, 6);
                m.set_carry(true);
            }
            return;
        case 0x40:
            // Standard output and standard error go into the same string, in the order written.
            if (bx == 1 || bx == 2) {
                for (std::uint32_t i = 0; i < cx; ++i) m.run.output.push_back(static_cast<char>(m.byte(ds_dx + i)));
                m.set(UC_X86_REG_AX, cx);
                m.set_carry(false);
            } else {
                m.set(UC_X86_REG_AX, 5);
                m.set_carry(true);
            }
            return;
        case 0x44:
            if (al == 0 && bx <= 4) {
                // Bit 7 is set in both values, which marks the handle as a character device and
                // not a file.
                m.set(UC_X86_REG_DX, bx <= 2 ? 0x80D3 : 0x80C0);
                m.set_carry(false);
            } else {
                m.set(UC_X86_REG_AX, 1);
                m.set_carry(true);
            }
            return;
        case 0x4A: {
            std::uint16_t es = m.reg(UC_X86_REG_ES);
            // Only the program's own block, the one that starts at the PSP, can be resized.
            if (es != m.run.psp) {
                m.set(UC_X86_REG_AX, 9);
                m.set_carry(true);
            } else if (static_cast<std::uint32_t>(es) + bx > kMemoryEnd) {
                m.set(UC_X86_REG_AX, 8);
                // A failed request reports in BX the largest size possible, here A000h - 0200h =
                // 9E00h paragraphs.
                m.set(UC_X86_REG_BX, static_cast<std::uint16_t>(kMemoryEnd - es));
                m.set_carry(true);
            } else {
                // BX is the new size in paragraphs: 1000h puts the top at 1200h, and high at
                // 12000h. From here on, the hooks refuse code and writes above it.
                m.run.memory_top = static_cast<std::uint16_t>(es + bx);
                m.high = m.run.memory_top * 16u;
                m.set_carry(false);
            }
            return;
        }
        case 0x4C: m.end(al); return;
        case 0x62: m.set(UC_X86_REG_BX, m.run.psp); return;
        default: m.fail("int 21h function " + hex(ah, 2) + "h is not served");
    }
}

void on_interrupt(uc_engine*, std::uint32_t number, void* user) {
    auto& m = *static_cast<Machine*>(user);
    if (number == 0x20)
        m.end(0);
    else if (number == 0x21)
        int21(m);
    else
        m.fail("interrupt " + hex(number, 2) + "h");
}

void write_mem(Machine& m, std::uint32_t linear, const void* data, std::size_t n) {
    uc_mem_write(m.uc, linear, data, n);
}

// Plays the DOS loader and then runs the program to its end. Early returns leave the engine open,
// which is tolerable only because run_dos calls this in a child that exits right after.
DosRun emulate(const std::vector<std::uint8_t>& program, bool exe, const DosOptions& opt) {
    Machine m;
    m.opt = opt;
    // What the program reads through its own file handle; the tests can make it differ from the
    // image that was loaded.
    m.disk = opt.file_on_disk.empty() ? program : opt.file_on_disk;
    DosRun& r = m.run;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &m.uc) != UC_ERR_OK) {
        r.error = "the engine did not start";
        return r;
    }
    // Reaches past the highest real-mode address, FFFF:FFFF, which is 10FFEFh.
    uc_mem_map(m.uc, 0, 0x110000, UC_PROT_ALL);
    // Memory that no loader cleared holds a pattern, never zeros.
    {
        std::vector<std::uint8_t> fill(0x110000);
        // The seed is fixed, so two runs start from identical memory and their snapshots can be
        // compared byte by byte, as the 8086 depack runs do.
        std::uint32_t x = 0x2545F491;
        for (auto& b : fill) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        write_mem(m, 0, fill.data(), fill.size());
    }
    // Environment: two strings, the end NUL, the count word and the path.
    {
        // The NULs are added as characters because a string literal would end at the first one.
        // The last NUL closes the list.
        std::string env = std::string("PATH=C:\\") + '\0' + "COMSPEC=C:\\COMMAND.COM" + '\0' + '\0';
        // The program path follows the strings only from DOS 3 on. The explicit length 2 keeps the
        // zero byte of the count word.
        if (opt.dos_major >= 3) env += std::string("\x01\x00", 2) + opt.program_path + '\0';
        write_mem(m, kEnvSegment * 16u, env.data(), env.size());
    }
    r.psp = kPsp;
    std::uint8_t psp[256] = {};
    // CD 20 is int 20h, so a jump to offset 0 of the PSP ends the program.
    psp[0] = 0xCD;
    psp[1] = 0x20;
    psp[0x2C] = static_cast<std::uint8_t>(kEnvSegment);
    psp[0x2D] = static_cast<std::uint8_t>(kEnvSegment >> 8);
    // The name fields of the two default file control blocks are blank, as with no arguments.
    for (int i = 0; i < 11; ++i) psp[0x5D + i] = psp[0x6D + i] = ' ';
    // An empty command line: length 0, then the carriage return.
    psp[0x80] = 0;
    psp[0x81] = 0x0D;

    DosRegs start;
    if (!exe) {
        if (program.size() > 0xFF00) {
            r.error = "COM program too large";
            return r;
        }
        r.image_segment = kPsp;
        r.memory_top = kMemoryEnd;
        write_mem(m, kPsp * 16u + 0x100, program.data(), program.size());
        // The zero word that SP points at is a return address: a plain RET at the end of a COM
        // program goes to PSP:0000 and its int 20h.
        std::uint16_t zero = 0;
        write_mem(m, kPsp * 16u + 0xFFFE, &zero, 2);
        start.cs = start.ds = start.es = start.ss = kPsp;
        start.ip = 0x100;
        start.sp = 0xFFFE;
    } else {
        if (program.size() < 28) {
            r.error = "EXE header too short";
            return r;
        }
        std::uint32_t last = word_at(program, 2), pages = word_at(program, 4);
        std::uint32_t relocs = word_at(program, 6), header = word_at(program, 8) * 16u;
        std::uint32_t min_extra = word_at(program, 0x0A), max_extra = word_at(program, 0x0C);
        // The header gives 512-byte pages and the bytes used in the last one, 0 meaning a full
        // page. With 3 pages and 100 bytes, the image ends at 1536 - 412 = 1124.
        std::uint32_t image_end = pages * 512 - (last ? 512 - last : 0);
        image_end = std::min<std::uint32_t>(image_end, static_cast<std::uint32_t>(program.size()));
        if (header > image_end) {
            r.error = "EXE header beyond the image";
            return r;
        }
        std::uint32_t load_size = image_end - header;
        std::uint32_t image_paras = (load_size + 15) / 16;
        // The image goes right behind the 256-byte PSP, which is 10h paragraphs long.
        std::uint16_t ls = kPsp + 0x10;
        r.image_segment = ls;
        std::uint32_t available = kMemoryEnd - kPsp;
        std::uint32_t need = 0x10 + image_paras + min_extra;
        std::uint32_t want = 0x10 + image_paras + max_extra;
        if (need > available) {
            r.error = "not enough memory for the EXE program";
            return r;
        }
        // Sizes in paragraphs, PSP included. The inner max covers a header whose maximum is below
        // its minimum; a maximum of FFFFh is cut to all available memory. minimum_memory gives the
        // program just what it demands, the tightest case.
        std::uint32_t alloc = opt.minimum_memory ? need : std::min(std::max(want, need), available);
        r.memory_top = static_cast<std::uint16_t>(kPsp + alloc);
        write_mem(m, ls * 16u, program.data() + header, load_size);
        std::uint32_t table = word_at(program, 0x18);
        // Each entry names a word, by offset and segment within the image, to which the load
        // segment is added. Entry 0001:0004 with the image at 0210h is the word at 2114h; if it
        // held 0005h, it becomes 0215h.
        for (std::uint32_t i = 0; i < relocs; ++i) {
            std::uint32_t at = table + 4 * i;
            if (at + 4 > program.size()) {
                r.error = "relocation table beyond the file";
                return r;
            }
            std::uint32_t linear = (ls + word_at(program, at + 2)) * 16u + word_at(program, at);
            std::uint8_t w[2];
            uc_mem_read(m.uc, linear, w, 2);
            std::uint16_t v = static_cast<std::uint16_t>((w[0] | (w[1] << 8)) + ls);
            w[0] = static_cast<std::uint8_t>(v);
            w[1] = static_cast<std::uint8_t>(v >> 8);
            write_mem(m, linear, w, 2);
        }
        // CS and SS in the header are relative to the image, while DS and ES start at the PSP.
        start.cs = static_cast<std::uint16_t>(ls + word_at(program, 0x16));
        start.ip = word_at(program, 0x14);
        start.ss = static_cast<std::uint16_t>(ls + word_at(program, 0x0E));
        start.sp = word_at(program, 0x10);
        start.ds = start.es = kPsp;
    }
    // The PSP is written only now because the top of memory depends on the kind of program.
    psp[2] = static_cast<std::uint8_t>(r.memory_top);
    psp[3] = static_cast<std::uint8_t>(r.memory_top >> 8);
    write_mem(m, kPsp * 16u, psp, sizeof psp);
    // Starts at the PSP, so the program may write there but not into its environment.
    m.low = kPsp * 16u;
    m.high = r.memory_top * 16u;
    // The stop point is given relative to the image: 0000:0027 in an EXE becomes 0210:0027, linear
    // 2127h.
    m.stop_cs = static_cast<std::uint16_t>(r.image_segment + opt.stop_cs);
    m.stop_linear = m.stop_cs * 16u + opt.stop_ip;

    m.set(UC_X86_REG_CS, start.cs);
    m.set(UC_X86_REG_DS, start.ds);
    m.set(UC_X86_REG_ES, start.es);
    m.set(UC_X86_REG_SS, start.ss);
    m.set(UC_X86_REG_SP, start.sp);
    m.set(UC_X86_REG_IP, start.ip);
    for (int reg : {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_SI,
                    UC_X86_REG_DI, UC_X86_REG_BP})
        m.set(reg, 0);
    // Interrupts enabled and the direction flag clear; bit 1 always reads as set.
    std::uint32_t flags = 0x0202;
    uc_reg_write(m.uc, UC_X86_REG_EFLAGS, &flags);

    uc_hook h1, h2, h3, h4;
    // A begin above the end, here 1 and 0, makes a hook cover all addresses.
    uc_hook_add(m.uc, &h1, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), &m, 1, 0);
    uc_hook_add(m.uc, &h2, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write), &m, 1, 0);
    uc_hook_add(m.uc, &h3, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), &m, 1, 0);
    uc_hook_add(m.uc, &h4, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &m, 1, 0);

    // Shows memory and registers as the loader left them, with a count of 0. Since only one
    // snapshot is kept, a stop address then has no effect.
    if (opt.snapshot_at_start) {
        m.snapshot(start.cs * 16u + start.ip);
        if (opt.end_at_snapshot) {
            uc_close(m.uc);
            return r;
        }
    }
    while (!m.finished) {
        std::uint32_t pc = m.reg(UC_X86_REG_CS) * 16u + m.reg(UC_X86_REG_IP);
        // The end address lies outside mapped memory and the two zeros mean no time or count
        // limit, so only the hooks or an engine error end the run.
        uc_err err = uc_emu_start(m.uc, pc, 0xFFFFFFFF, 0, 0);
        if (err != UC_ERR_OK) {
            // If a hook has already reported the cause, fail keeps that message and this one is
            // dropped.
            m.fail(std::string("engine error: ") + uc_strerror(err));
            break;
        }
        if (!m.finished) m.fail("the engine stopped by itself");
    }
    uc_close(m.uc);
    return r;
}

#endif  // VEL_DOS_MACHINE

}  // namespace

bool dos_machine_available() {
#ifdef VEL_DOS_MACHINE
    return true;
#else
    return false;
#endif
}

// Emulates in a forked child, so a crash or hang of the engine costs one result and not the whole
// test process.
DosRun run_dos(const std::vector<std::uint8_t>& program, bool exe, const DosOptions& options) {
    DosRun result;
#ifdef VEL_DOS_MACHINE
    // Empties the stdio buffers, so that the child does not inherit pending output.
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        result.error = "pipe failed";
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        result.error = "fork failed";
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        // When the time is up, SIGALRM kills the child, and the parent reports the signal. A limit
        // of 0 sets no alarm.
        alarm(static_cast<unsigned>(options.seconds_limit));
        DosRun r = emulate(program, exe, options);
        Writer w;
        serialize(r, w);
        std::size_t done = 0;
        // A pipe may take only part of the data at once. If writing fails, the parent sees a short
        // stream and reports a missing result.
        while (done < w.out.size()) {
            ssize_t n = write(fds[1], w.out.data() + done, w.out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
        // Leaves without running the exit handlers and static destructors inherited from the test
        // process.
        _exit(0);
    }
    // The parent must drop its own write end, or read would never see the end of the stream.
    close(fds[1]);
    std::vector<std::uint8_t> in;
    std::uint8_t buf[65536];
    // Read to the end before waitpid: a snapshot alone is 655360 bytes, more than a pipe normally
    // holds, so waiting first would leave both processes stuck.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!deserialize(in, result)) {
        // Throws away fields filled before the stream broke off.
        result = DosRun{};
        if (WIFSIGNALED(status))
            result.error = "the emulation died with signal " + std::to_string(WTERMSIG(status));
        else
            result.error = "the emulation ended without a result";
    }
#else
    (void)program;
    (void)exe;
    (void)options;
    result.error = "this test build has no 8086 engine";
#endif
    return result;
}

// DOSBox ---------------------------------------------------------------------

namespace {

std::string dosbox_path() {
#ifdef VEL_DOSBOX
    return VEL_DOSBOX;
#else
    return {};
#endif
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A file that DOSBox made, found whatever case it gave the name.
std::filesystem::path find_file(const std::filesystem::path& dir, const std::string& name) {
    // With the error code, a directory that cannot be opened gives an empty path and no exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (same_name(e.path().filename().string(), name)) return e.path();
    }
    return {};
}

}  // namespace

bool dosbox_available() {
    std::string p = dosbox_path();
    return !p.empty() && access(p.c_str(), X_OK) == 0;
}

// Runs the programs one after another in a single DOSBox session, with results in the same order.
// The list is empty when DOSBox or the temporary directory is missing.
std::vector<DosBoxResult> run_in_dosbox(const std::vector<DosBoxProgram>& programs, int seconds,
                                        std::string* log) {
    std::vector<DosBoxResult> results;
    if (!dosbox_available()) {
        if (log) *log = "DOSBox is not installed";
        return results;
    }
    // An array and not a constant, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/vel-dosbox-XXXXXX";
    if (!mkdtemp(tmpl)) {
        if (log) *log = "no temporary directory";
        return results;
    }
    std::filesystem::path top(tmpl);
    std::filesystem::path drive = top / "c";
    std::filesystem::create_directories(drive);
    // A private home keeps the user's own DOSBox settings out of the run.
    std::filesystem::create_directories(top / "home");

    auto write_text = [](const std::filesystem::path& p, const std::string& s) {
        std::ofstream f(p, std::ios::binary);
        f << s;
    };
    // Records the errorlevel in the file named by the argument, from the
    // highest level down.
    std::string rc = "@echo off\r\n";
    // "if errorlevel N" is true for N and above, so the first match going down is the exact level:
    // 3 fails the tests from 255 to 4 and jumps to l3. Level 0 matches none and falls through.
    for (int i = 255; i >= 1; --i) rc += "if errorlevel " + std::to_string(i) + " goto l" + std::to_string(i) + "\r\n";
    rc += "echo 0 > %1\r\ngoto end\r\n";
    for (int i = 255; i >= 1; --i)
        rc += ":l" + std::to_string(i) + "\r\necho " + std::to_string(i) + " > %1\r\ngoto end\r\n";
    rc += ":end\r\n";
    write_text(drive / "RC.BAT", rc);
    std::string run = "@echo off\r\n";
    for (std::size_t i = 0; i < programs.size(); ++i) {
        std::ofstream f(drive / programs[i].name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(programs[i].bytes.data()),
                static_cast<std::streamsize>(programs[i].bytes.size()));
        std::string n = std::to_string(i);
        run += programs[i].name + " > O" + n + ".TXT\r\n";
        // Must directly follow the program, whose errorlevel it records. Without "call", control
        // would not come back to RUN.BAT.
        run += "call RC.BAT E" + n + ".TXT\r\n";
    }
    write_text(drive / "RUN.BAT", run);
    write_text(top / "dosbox.conf",
               "[sdl]\noutput=surface\nautolock=false\n"
               "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
               "[cpu]\ncore=auto\ncycles=max\n"
               "[mixer]\nnosound=true\n"
               "[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
               "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
               "[midi]\nmpu401=none\nmididevice=none\n"
               "[joystick]\njoysticktype=none\n"
               "[serial]\nserial1=disabled\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
               "[ipx]\nipx=false\n");
    // The dummy drivers let DOSBox run without a display or sound. timeout ends it after the given
    // seconds and kills it 5 seconds later if it is still there.
    std::string cmd = "cd '" + top.string() + "' && HOME='" + (top / "home").string() +
                      "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -k 5 " + std::to_string(seconds) +
                      " '" + dosbox_path() + "' -conf dosbox.conf -c 'mount c \"" + drive.string() +
                      "\"' -c 'c:' -c 'call RUN.BAT' -c 'exit' > dosbox.log 2>&1";
    int status = std::system(cmd.c_str());
    if (log) *log = "exit status " + std::to_string(status) + "\n" + slurp(top / "dosbox.log");
    for (std::size_t i = 0; i < programs.size(); ++i) {
        DosBoxResult r;
        std::string n = std::to_string(i);
        auto out = find_file(drive, "O" + n + ".TXT");
        auto el = find_file(drive, "E" + n + ".TXT");
        if (!out.empty()) r.output = slurp(out);
        // The errorlevel file is written after the program returns, so its presence shows that the
        // program finished. If the session timed out, programs not reached keep the defaults.
        if (!el.empty()) {
            r.ran = true;
            r.errorlevel = std::atoi(slurp(el).c_str());
        }
        results.push_back(r);
    }
    std::error_code ec;
    // The error code keeps a failed cleanup from throwing and losing the results.
    std::filesystem::remove_all(top, ec);
    return results;
}

}  // namespace vel::test
