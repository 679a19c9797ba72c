/*
 * Runs 68000 programs in a Unicorn engine and builds the program files that such runs take. Each
 * run forks a child, where emulate sets up memory, registers and hooks, an ST or Amiga loader may
 * place the file, and the hooks fill an M68kRun while the engine executes. The child sends that
 * result through a pipe and the parent reads it back. Without the engine the run functions return
 * just an error. The building half needs only the cross binutils: the ST and Amiga linkers link an
 * object twice at different addresses and take the longwords that moved as relocations.
 */
#include "tests/support/m68k_machine.hpp"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <algorithm>
#include <random>
#include <sstream>

#include "tests/support/hunk_file.hpp"

#if defined(VEL_HAVE_UNICORN) && __has_include(<unicorn/unicorn.h>)
#include <unicorn/unicorn.h>
#define VEL_M68K_MACHINE 1
#endif

namespace vel::test {

namespace {

// The result travels from the child to the parent as a flat byte string.
struct Writer {
    Bytes out;
    // Copies the value's own bytes, in the host's byte order and with any padding. That works
    // because the reader is the process this one was forked from, running the same build; T must
    // be trivially copyable.
    template <typename T>
    void pod(const T& v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    }
    // A 64-bit count, then the elements, which must be one byte each: the string "abc" takes 8 + 3
    // = 11 bytes. An empty container still writes its count.
    template <typename C>
    void bytes(const C& s) {
        pod(static_cast<std::uint64_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    void longs(const std::vector<std::uint32_t>& v) {
        pod(static_cast<std::uint64_t>(v.size()));
        for (std::uint32_t x : v) pod(x);
    }
    // Each element carries a count of its own after the count of the list, so empty elements keep
    // their place.
    template <typename C>
    void list(const std::vector<C>& v) {
        pod(static_cast<std::uint64_t>(v.size()));
        for (const C& x : v) bytes(x);
    }
    template <typename T>
    void pods(const std::vector<T>& v) {
        pod(static_cast<std::uint64_t>(v.size()));
        for (const T& x : v) pod(x);
    }
};

// Takes the values back in the order they were written. A call returns false when too few bytes
// are left, which is how a child that died before or during its write shows up. The bytes are held
// by reference and must outlive the reader.
struct Reader {
    const Bytes& in;
    std::size_t pos = 0;
    template <typename T>
    bool pod(T& v) {
        if (pos + sizeof v > in.size()) return false;
        std::memcpy(&v, in.data() + pos, sizeof v);
        pos += sizeof v;
        return true;
    }
    template <typename C>
    bool bytes(C& s) {
        std::uint64_t n = 0;
        if (!pod(n) || pos + n > in.size()) return false;
        s.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return true;
    }
    bool longs(std::vector<std::uint32_t>& v) {
        std::uint64_t n = 0;
        // The count is checked against the bytes left before the resize, so a damaged stream
        // cannot ask for a huge vector: with 10 bytes left, at most 2 longwords pass.
        if (!pod(n) || n > (in.size() - pos) / 4) return false;
        v.resize(n);
        for (auto& x : v)
            if (!pod(x)) return false;
        return true;
    }
    template <typename C>
    bool list(std::vector<C>& v) {
        std::uint64_t n = 0;
        // A looser bound than for longwords, since the elements vary in length; bytes then checks
        // each element on its own.
        if (!pod(n) || n > in.size() - pos) return false;
        v.resize(n);
        for (auto& x : v)
            if (!bytes(x)) return false;
        return true;
    }
    template <typename T>
    bool pods(std::vector<T>& v) {
        std::uint64_t n = 0;
        if (!pod(n) || n > (in.size() - pos) / sizeof(T)) return false;
        v.resize(n);
        for (auto& x : v)
            if (!pod(x)) return false;
        return true;
    }
};

// The order of these lines is the format. A new field goes at the same place here and in
// deserialize, or the fields after it are read from the wrong bytes.
void serialize(const M68kRun& r, Writer& w) {
    w.bytes(r.error);
    w.pod(r.snapshot_taken);
    w.pod(r.regs);
    w.bytes(r.memory);
    w.pod(r.instructions_to_snapshot);
    w.pod(r.instructions);
    w.pod(r.exited);
    w.pod(r.exit_code);
    w.pod(r.exit_regs);
    w.bytes(r.output);
    w.longs(r.segments);
    w.longs(r.segment_bytes);
    w.list(r.segment_memory);
    w.list(r.calls);
    w.pods(r.supexec_at);
    w.pods(r.cacr_written);
    w.pods(r.cacr_written_at);
    w.pod(r.last_watched_write);
}

// The chain stops at the first field that is missing and leaves the ones before it filled, so on
// false the caller has to discard r, as in_child does.
bool deserialize(const Bytes& in, M68kRun& r) {
    Reader rd{in};
    return rd.bytes(r.error) && rd.pod(r.snapshot_taken) && rd.pod(r.regs) && rd.bytes(r.memory) &&
           rd.pod(r.instructions_to_snapshot) && rd.pod(r.instructions) && rd.pod(r.exited) &&
           rd.pod(r.exit_code) && rd.pod(r.exit_regs) && rd.bytes(r.output) && rd.longs(r.segments) &&
           rd.longs(r.segment_bytes) && rd.list(r.segment_memory) && rd.list(r.calls) && rd.pods(r.supexec_at) &&
           rd.pods(r.cacr_written) && rd.pods(r.cacr_written_at) && rd.pod(r.last_watched_write);
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

// Big-endian, as the 68000 stores its words; the caller makes sure that two bytes can be read.
std::uint16_t word_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// Names the instruction when the bytes at code need a later CPU than the 68000, and returns an
// empty string otherwise. The first word decides by its bit pattern; just the index check at the
// end looks at the second. An empty result means that none of the patterns here matched, not that
// the opcode is a valid one.
std::string beyond_68000(const std::uint8_t* code, std::size_t size) {
    if (size < 2) return {};
    const std::uint16_t w = word_at(code);
    const std::uint16_t e = size >= 4 ? word_at(code + 2) : 0;
    // This is the pattern of lea with a data register as its source, which lea cannot take, so no
    // 68000 instruction is caught by it.
    if ((w & 0xFFF8) == 0x49C0) return "extb.l";
    if ((w & 0xFF80) == 0x4C00) return "a 32-bit multiply or divide";
    // Size field 3 of the shift group: with bit 11 clear it is a shift of a word in memory, which
    // a 68000 has; with bit 11 set it is a bit field.
    if ((w & 0xF8C0) == 0xE8C0) return "a bit field instruction";
    // A displacement byte of FF announces a 32-bit displacement on a 68020. A 68000 would take it
    // as -1, an odd target, so 60FF has no use there.
    if ((w & 0xF000) == 0x6000 && (w & 0xFF) == 0xFF) return "a branch with a 32-bit displacement";
    if ((w & 0xFFF8) == 0x4808) return "link.l";
    if ((w & 0xFFF8) == 0x4848) return "bkpt";
    if (w == 0x4E74) return "rtd";
    if (w == 0x4E7A || w == 0x4E7B) return "movec";
    if ((w & 0xFFC0) == 0x42C0) return "move from ccr";
    if ((w & 0xFF00) == 0x0E00) return "moves";
    // With both size bits (9 and 10) clear the same pattern is bset with an immediate bit number,
    // such as 08C0, which a 68000 does have.
    if ((w & 0xF9C0) == 0x08C0 && (w & 0x0600) != 0) return "cas";
    if ((w & 0xF9C0) == 0x00C0) return "chk2, cmp2, callm or rtm";
    // These are the encodings of or from a data register into a register destination, which or
    // does not allow. sbcd, at 8100, stays outside both masks.
    if ((w & 0xF1F0) == 0x8140 || (w & 0xF1F0) == 0x8180) return "pack or unpk";
    // Registers 0 and 1 of this pattern are scc to an absolute address, legal on a 68000, so just
    // 2 to 4 count as trapcc.
    if ((w & 0xF0F8) == 0x50F8 && (w & 7) >= 2 && (w & 7) <= 4) return "trapcc";
    if ((w & 0xF1C0) == 0x4100) return "chk.l";
    // An indexed address whose extension word follows the opcode directly:
    // the 68000 knows only the brief form without a scale.
    const bool indexed = (w & 0x38) == 0x30 || (w & 0x3F) == 0x3B;
    // The check holds only where the word after the opcode belongs to the address itself. Group 0,
    // for one, puts an immediate or a bit number there first, and reading that as an index word
    // would give false alarms. Of group 4, lea, pea, jsr and jmp are taken.
    const unsigned group = w >> 12;
    const bool ea_first = (group >= 1 && group <= 3) || (w & 0xF1C0) == 0x41C0 || (w & 0xFFC0) == 0x4840 ||
                          (w & 0xFF80) == 0x4E80 || group == 8 || group == 9 || group == 0xB || group == 0xC ||
                          group == 0xD;
    // Bits 9 and 10 are the scale and bit 8 marks the full format. 41F0 0400, a lea with a scale
    // of 4, is reported, while 41F0 0000 passes.
    if (indexed && ea_first && size >= 4 && (e & 0x0700) != 0) return "a scaled or full-format index";
    return {};
}

#ifdef VEL_M68K_MACHINE

namespace {

// The state of one run. The hooks get a pointer to it as their user data, so it has to stay in
// place until the engine is closed. opt is a copy because load_amiga sets the stop address in it
// once the segments have their places.
struct Machine {
    uc_engine* uc = nullptr;
    M68kOptions opt;
    M68kRun run;
    // True until one instruction has been seen. It limits the snapshot at the start to the entry,
    // and keeps stop_pc from matching there.
    bool first = true;
    std::uint32_t return_address = 0;
    // GEMDOS (trap #1) served, as for an ST program.
    bool gemdos = false;
    // ST programs: the CPU probe's lea passes the opcode check; on a 68020
    // or 68030, XBIOS Supexec, with whether its routine runs, the caller's
    // SR and the address the caller goes on at.
    bool st = false;
    bool xbios = false;
    bool in_supexec = false;
    std::uint32_t supexec_sr = 0, supexec_return = 0;
    // VEL_M68K_TRACE set: every instruction's address goes to standard error.
    bool trace = std::getenv("VEL_M68K_TRACE") != nullptr;
    // Where the run begins (a loader may move it).
    std::uint32_t start = 0;
    // Amiga programs: the library bases (their vectors trap into the
    // machine), AllocMem's next free byte and its end, and the ranges that
    // writes may go to when they are guarded.
    bool amiga = false;
    std::uint32_t exec_base = 0, dos_base = 0, heap = 0, heap_end = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writable;

    std::uint32_t reg(int r) {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }
    // Relies on the engine numbering D0 to D7 and A0 to A7 without gaps.
    M68kRegs regs() {
        M68kRegs r;
        for (int i = 0; i < 8; ++i) {
            r.d[i] = reg(UC_M68K_REG_D0 + i);
            r.a[i] = reg(UC_M68K_REG_A0 + i);
        }
        r.pc = reg(UC_M68K_REG_PC);
        r.sr = static_cast<std::uint16_t>(reg(UC_M68K_REG_SR));
        return r;
    }
    // The first message stays, so that another complaint on the way to the stop cannot hide the
    // cause.
    void fail(const std::string& what, std::uint32_t at) {
        if (run.error.empty()) run.error = what + " at " + hex(at);
        uc_emu_stop(uc);
    }
    // pc is the instruction about to run, as the code hook got it, and replaces the value of the
    // register. The memory window and the segments are read at the same moment. That instruction
    // is not yet in the count, because on_code raises the count at its end; a snapshot at the
    // start therefore gives 0.
    void snapshot(std::uint32_t pc) {
        run.snapshot_taken = true;
        run.regs = regs();
        run.regs.pc = pc;
        run.memory.resize(opt.keep_length);
        if (opt.keep_length) uc_mem_read(uc, opt.keep_from, run.memory.data(), opt.keep_length);
        run.segment_memory.clear();
        for (std::size_t i = 0; i < run.segments.size(); ++i) {
            Bytes b(run.segment_bytes[i]);
            if (!b.empty()) uc_mem_read(uc, run.segments[i], b.data(), b.size());
            run.segment_memory.push_back(std::move(b));
        }
        run.instructions_to_snapshot = run.instructions;
    }
    // An address without four bytes of memory behind it gives 0. For a stray stack pointer in
    // serve_xbios that means function 0, which is refused with a message.
    std::uint32_t read_long(std::uint32_t at) {
        std::uint8_t v[4] = {};
        if (at <= kM68kMemory - 4) uc_mem_read(uc, at, v, 4);
        return std::uint32_t{v[0]} << 24 | std::uint32_t{v[1]} << 16 | std::uint32_t{v[2]} << 8 | v[3];
    }
    void write_long(std::uint32_t at, std::uint32_t v) {
        const std::uint8_t w[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        uc_mem_write(uc, at, w, 4);
    }
    // Ends at a zero byte, at the end of memory or after 100000 characters, so an unterminated
    // string cannot run on. An address past the memory gives an empty string.
    std::string string_at(std::uint32_t at) {
        std::string s;
        for (std::uint8_t b = 0; at < kM68kMemory && s.size() < 100000; ++at) {
            uc_mem_read(uc, at, &b, 1);
            if (b == 0) break;
            s.push_back(static_cast<char>(b));
        }
        return s;
    }
};

// Called by the engine before each instruction. The order of the steps matters: the return address
// is tested first, since arriving there is the end of the program and no instruction of it; a
// snapshot comes before the opcode check and the count, so it shows the state with this
// instruction still to run.
void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
    auto& m = *static_cast<Machine*>(user);
    const auto pc = static_cast<std::uint32_t>(address);
    // emulate puts nops at this address, so the engine has something to fetch when the program's
    // last rts lands here. D0 is taken as the exit code.
    if (pc == m.return_address) {
        m.run.exited = true;
        m.run.exit_code = static_cast<int>(m.reg(UC_M68K_REG_D0));
        m.run.exit_regs = m.regs();
        m.run.exit_regs.pc = pc;
        uc_emu_stop(uc);
        return;
    }
    if (pc & 1) return m.fail("instruction at an odd address", pc);
    if (m.opt.snapshot_at_start && m.first) m.snapshot(pc);
    // The stop address counts once, and not at the entry: a program that starts at stop_pc runs on
    // until it comes back there, as an unpacker does when it has put the original code over its
    // own start.
    if (m.opt.stop && !m.first && !m.run.snapshot_taken && pc == m.opt.stop_pc) {
        m.snapshot(pc);
        if (m.opt.end_at_snapshot) {
            uc_emu_stop(uc);
            return;
        }
    }
    m.first = false;
    if (m.trace) std::fprintf(stderr, "%06X%s\n", pc, m.run.snapshot_taken ? " s" : "");
    std::uint8_t code[10] = {};
    // Ten bytes are the longest instruction of a 68000, so nothing that matters is lost when a
    // larger size is cut to the buffer.
    uc_mem_read(uc, address, code, size > sizeof code ? sizeof code : size);
    const std::size_t got = size > sizeof code ? sizeof code : size;
    if (m.opt.cpu == 68000) {
        // A lea with a scaled brief index runs unscaled on a 68000: the ST
        // stubs' CPU probe.
        const bool probe = m.st && got >= 4 && (word_at(code) & 0xF1F8) == 0x41F0 && (word_at(code + 2) & 0x0100) == 0;
        // The probe is a lea through an address register with a brief extension word, of which bit
        // 8 is clear. In an ST program 41F0 0400 therefore passes although it has a scale, while
        // 41F0 0500, the full format, still ends the run.
        std::string beyond = beyond_68000(code, got);
        if (!beyond.empty() && !probe) return m.fail(beyond + ", which a 68000 does not have,", pc);
    } else if (got >= 2 && word_at(code) == 0x4E7B && pc <= kM68kMemory - 4) {
        // movec Rn,CACR: the value it writes (the engine gives movec a size
        // of 2, so its extension word is read here).
        uc_mem_read(uc, address + 2, code + 2, 2);
        // The top four bits of the extension word number the sixteen registers, D0 to D7 and then
        // A0 to A7. 9002 gives 9, which is A1, and control register 002, the CACR.
        const int r = word_at(code + 2) >> 12;
        if ((word_at(code + 2) & 0x0FFF) == 0x002) {
            m.run.cacr_written.push_back(m.reg(r < 8 ? UC_M68K_REG_D0 + r : UC_M68K_REG_A0 + (r - 8)));
            // One more than the count so far, since this movec is counted at the end of the hook.
            m.run.cacr_written_at.push_back(m.run.instructions + 1);
        }
    }
    // Raised first and compared after: a limit of 1000 accepts the 1000th instruction and fails on
    // the 1001st.
    if (++m.run.instructions > m.opt.instruction_limit) m.fail("instruction limit reached", pc);
}

// Called for each read and write of the program; the loaders' own accesses through the engine's
// interface do not come here. The watched range just records when it was last written, while the
// guarded range, the Amiga ranges and the odd address test end the run.
void on_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto& m = *static_cast<Machine*>(user);
    if (type == UC_MEM_WRITE && address + static_cast<std::uint64_t>(size) > m.opt.watch_from &&
        address < m.opt.watch_to)
        m.run.last_watched_write = m.run.instructions;
    // A test for overlap: a longword written at 0FFE touches a range that begins at 1000, because
    // 0FFE + 4 = 1002 lies beyond 1000. One byte inside the range is enough.
    if (type == UC_MEM_WRITE && address + static_cast<std::uint64_t>(size) > m.opt.guard_from &&
        address < m.opt.guard_to)
        return m.fail("write at " + hex(static_cast<std::uint32_t>(address)) + " beyond the program's memory,",
                      m.reg(UC_M68K_REG_PC));
    // Here the write has to lie wholly inside one of the ranges, so a longword that starts in a
    // segment and ends in the gap behind it is refused.
    if (type == UC_MEM_WRITE && m.amiga && m.opt.guard_segments) {
        bool inside = false;
        for (const auto& [from, to] : m.writable)
            inside = inside || (address >= from && address + static_cast<std::uint64_t>(size) <= to);
        if (!inside)
            return m.fail("write at " + hex(static_cast<std::uint32_t>(address)) +
                              " outside the segments, the stack and allocated memory,",
                          m.reg(UC_M68K_REG_PC));
    }
    // A 68000 takes an address error for a word or longword at an odd address; here it ends the
    // run with a message. The rule is kept for the 68020 and 68030 choices too. Bytes may lie
    // anywhere.
    if (size > 1 && (address & 1))
        m.fail(std::string(type == UC_MEM_WRITE ? "word write" : "word read") + " at an odd address " +
                   hex(static_cast<std::uint32_t>(address)) + ",",
               m.reg(UC_M68K_REG_PC));
}

// Amiga library vectors: each 6-byte slot holds trap #15 and rts; the
// trap lands here with the PC on it, the call is served and the rts
// returns to the caller.
constexpr std::uint32_t kVectorSlots = 120;
// Write compares D1 with this value; the machine does not follow it as a pointer.
constexpr std::uint32_t kDosOutput = 0x00012340;  // a BPTR, as Output() gives

// pc is the address of the trap itself, and its distance below a library base tells which function
// was called. The PC is moved past the trap before anything else, so a served call needs no more
// than its result in D0 and then goes on to the rts of the slot.
void serve_library(Machine& m, std::uint32_t pc) {
    m.set(UC_M68K_REG_PC, pc + 2);
    // The slots lie 6, 12 and so on down to 720 bytes below the base. With exec at 2000, the
    // vector -198 is the slot at 1F3A. An address between two slots is no call.
    auto in_table = [&](std::uint32_t base) { return pc < base && pc >= base - 6 * kVectorSlots && (base - pc) % 6 == 0; };
    const std::uint32_t d0 = m.reg(UC_M68K_REG_D0), d1 = m.reg(UC_M68K_REG_D1), a1 = m.reg(UC_M68K_REG_A1);
    auto call = [&](const std::string& name) { m.run.calls.push_back(name); };
    if (in_table(m.exec_base)) {
        const int vector = -static_cast<int>(m.exec_base - pc);
        switch (vector) {
            case -198: {  // AllocMem(byteSize d0, requirements d1)
                call("AllocMem");
                // Rounded up to a multiple of 8, the unit of exec's allocator: 13 bytes become (13
                // + 7) & ~7 = 16. Blocks are cut from the heap one after the other, and FreeMem
                // gives nothing back, so a program has the heap just once.
                const std::uint32_t size = (d0 + 7) & ~7u;
                if (d0 == 0 || size > m.heap_end - m.heap) {
                    m.set(UC_M68K_REG_D0, 0);
                    return;
                }
                const std::uint32_t at = m.heap;
                m.heap += size;
                // Without this flag the block keeps what it held, at first the fill byte of the
                // run, so a program that counts on zeros without asking for them shows it.
                if (d1 & 0x10000) {  // MEMF_CLEAR
                    Bytes zero(size, 0);
                    uc_mem_write(m.uc, at, zero.data(), zero.size());
                }
                m.set(UC_M68K_REG_D0, at);
                return;
            }
            case -210: call("FreeMem"); return;
            // The address given as the task lies in the zeroed space that load_amiga writes behind
            // the base, so its fields read as 0.
            case -294: call("FindTask"); m.set(UC_M68K_REG_D0, m.exec_base + 0x200); return;
            case -414: call("CloseLibrary"); return;
            case -552: {
                const std::string name = m.string_at(a1);
                call("OpenLibrary " + name);
                // Any other name gives 0, as when the system cannot open a library. The version
                // asked for in D0 is not looked at.
                m.set(UC_M68K_REG_D0, name == "dos.library" ? m.dos_base : 0);
                return;
            }
            case -636: call("CacheClearU"); return;
            default: return m.fail("exec call " + std::to_string(vector) + ", which the machine does not serve,", pc);
        }
    }
    if (in_table(m.dos_base)) {
        const int vector = -static_cast<int>(m.dos_base - pc);
        if (vector == -60) {
            call("Output");
            m.set(UC_M68K_REG_D0, kDosOutput);
            return;
        }
        if (vector == -48) {  // Write(file d1, buffer d2, length d3)
            call("Write");
            const std::uint32_t buffer = m.reg(UC_M68K_REG_D2), length = m.reg(UC_M68K_REG_D3);
            if (d1 != kDosOutput) return m.fail("Write to a file that is not Output()", pc);
            // The length has its bound first, so that the subtraction for the end of the buffer
            // does not wrap.
            if (length > 0x100000 || buffer > kM68kMemory - length) return m.fail("Write of a buffer outside memory", pc);
            Bytes text(length);
            if (length) uc_mem_read(m.uc, buffer, text.data(), length);
            m.run.output.append(text.begin(), text.end());
            // Write returns the number of bytes written; a caller that compares it with its length
            // sees a complete write.
            m.set(UC_M68K_REG_D0, length);
            return;
        }
        return m.fail("dos.library call " + std::to_string(vector) + ", which the machine does not serve,", pc);
    }
    m.fail("trap #15 outside the library vectors", pc);
}

// XBIOS of an ST with a 68020 or 68030: Supexec only. Its routine runs in
// supervisor mode on a stack of its own, whose return address holds a
// trap #14: that trap, reached in supervisor mode, ends the routine.
constexpr std::uint32_t kStSupervisorStack = 0x3FC000;
constexpr std::uint32_t kStSupexecReturn = 0x3FFF20;

// Serves both ends of Supexec, told apart by in_supexec. The first trap saves the caller's SR and
// return address and enters the routine; the second one, on the address the routine returned to,
// puts them back. There is a single saved state, so a trap #14 inside the routine is refused.
void serve_xbios(Machine& m, std::uint32_t pc) {
    const std::uint32_t sr = m.reg(UC_M68K_REG_SR);
    if (m.in_supexec) {
        if (pc != kStSupexecReturn) return m.fail("trap #14 in a Supexec routine", pc);
        // The routine was entered with A7 four below this value, and its rts has taken the return
        // address off. Any other A7 means that it left the stack unbalanced.
        if (m.reg(UC_M68K_REG_A7) != kStSupervisorStack) return m.fail("a Supexec routine off its stack", pc);
        m.in_supexec = false;
        m.set(UC_M68K_REG_SR, m.supexec_sr);  // user mode again, on its own stack
        // What the system may change; D0 holds the routine's result.
        const int changed[] = {UC_M68K_REG_D1, UC_M68K_REG_D2, UC_M68K_REG_A0, UC_M68K_REG_A1, UC_M68K_REG_A2};
        // A caller that expects these registers to survive gets junk instead, the same in each
        // run: D1 becomes 5E0E0E01, D2 5E0E1E11, and so on in steps of 1010.
        for (int i = 0; i < 5; ++i) m.set(changed[i], 0x5E0E0E01u + static_cast<std::uint32_t>(i) * 0x1010u);
        m.set(UC_M68K_REG_PC, m.supexec_return);
        return;
    }
    if (sr & 0x2000) return m.fail("XBIOS called in supervisor mode", pc);
    const std::uint32_t sp = m.reg(UC_M68K_REG_A7);
    // The word at the stack pointer is the upper half of the longword there: the bytes 00 26 00 01
    // give 0026, which is 38. The routine's address follows two bytes on.
    const std::uint32_t function = m.read_long(sp) >> 16;
    if (function != 38) return m.fail("XBIOS function " + std::to_string(function), pc);
    const std::uint32_t routine = m.read_long(sp + 2);
    if ((routine & 1) || routine > kM68kMemory - 2) return m.fail("Supexec of a routine at " + hex(routine) + ",", pc);
    // The trap has gone through on_code by now, so it is included in this count.
    m.run.supexec_at.push_back(m.run.instructions);
    m.in_supexec = true;
    m.supexec_sr = sr;
    m.supexec_return = pc + 2;
    m.set(UC_M68K_REG_SR, sr | 0x2000);  // A7 now the supervisor's
    m.set(UC_M68K_REG_A7, kStSupervisorStack - 4);
    m.write_long(kStSupervisorStack - 4, kStSupexecReturn);
    m.set(UC_M68K_REG_PC, routine);
}

// The number is that of the exception vector, and trap #n arrives as 32 + n: 33 is trap #1, 46 is
// trap #14 and 47 is trap #15. A trap that this kind of program is not served, and any other
// exception, ends the run with a message.
void on_interrupt(uc_engine*, std::uint32_t number, void* user) {
    auto& m = *static_cast<Machine*>(user);
    const std::uint32_t pc = m.reg(UC_M68K_REG_PC);
    if (m.trace) std::fprintf(stderr, "interrupt %u, PC %06X\n", number, pc);
    if (number == 32) {
        // TRAP #0: print; the engine leaves the PC on the trap.
        m.run.output += m.string_at(m.reg(UC_M68K_REG_A0));
        m.set(UC_M68K_REG_PC, pc + 2);
        return;
    }
    if (number == 33 && m.gemdos) {
        // GEMDOS: the function number is the word at the stack pointer.
        const std::uint32_t sp = m.reg(UC_M68K_REG_A7);
        // Six bytes hold the function word and the largest argument used here, one longword.
        std::uint8_t arg[6] = {};
        uc_mem_read(m.uc, sp, arg, sizeof arg);
        const unsigned function = static_cast<unsigned>(arg[0] << 8 | arg[1]);
        const std::uint32_t address = std::uint32_t{arg[2]} << 24 | std::uint32_t{arg[3]} << 16 |
                                      std::uint32_t{arg[4]} << 8 | arg[5];
        if (function == 0x00 || function == 0x4C) {  // Pterm0, Pterm
            // No PC written first: a stop asked for right after it may be lost.
            m.run.exited = true;
            // The argument of Pterm is a signed word, so FFFF gives the exit code -1. Pterm0 has
            // no argument and gives 0.
            m.run.exit_code = function == 0 ? 0 : static_cast<std::int16_t>(arg[2] << 8 | arg[3]);
            m.run.exit_regs = m.regs();
            m.run.exit_regs.pc = pc;
            uc_emu_stop(m.uc);
            return;
        }
        m.set(UC_M68K_REG_PC, pc + 2);
        if (function == 0x09) {  // Cconws
            m.run.output += m.string_at(address);
            m.set(UC_M68K_REG_D0, 0);
            return;
        }
        // Accepted without effect, since the machine keeps no record of the program's memory
        // block.
        if (function == 0x4A) {  // Mshrink
            m.set(UC_M68K_REG_D0, 0);
            return;
        }
        return m.fail("GEMDOS function " + std::to_string(function), pc);
    }
    if (number == 46 && m.xbios) return serve_xbios(m, pc);
    if (number == 47 && m.amiga) return serve_library(m, pc);
    m.fail("exception " + std::to_string(number), pc);
}

// Does one whole run and returns what the hooks collected. Without setup it runs code as a bare
// routine called at load + entry. With setup, a loader places the program itself; it is called
// after the default registers are set, so that it can replace them and start, and a text it
// returns ends the run before the first instruction.
M68kRun emulate(const Bytes& code, std::uint32_t load, std::uint32_t entry, const M68kOptions& options,
                std::uint8_t fill, const std::function<std::string(Machine&)>& setup = {}) {
    Machine m;
    m.opt = options;
    if (uc_open(UC_ARCH_M68K, UC_MODE_BIG_ENDIAN, &m.uc) != UC_ERR_OK) {
        m.run.error = "the engine did not open";
        return m.run;
    }
    // The plain 68000 is model 0, the 68020 1 and the 68030 2 (the
    // header's names are one off). The engine builds its opcode table for
    // the first model a process opens: every run is a child of its own.
    const int model = options.cpu == 68000 ? 0 : options.cpu == 68020 ? 1 : options.cpu == 68030 ? 2 : -1;
    if (model < 0) {
        uc_close(m.uc);
        m.run.error = "no such CPU: " + std::to_string(options.cpu);
        return m.run;
    }
    uc_ctl_set_cpu_model(m.uc, model);
    // One block from address 0 holds everything. An access outside it is unmapped and makes the
    // engine stop with an error, which is turned into the run's message below.
    uc_mem_map(m.uc, 0, kM68kMemory, UC_PROT_ALL);
    {
        // Memory that nobody has set shows this byte, so runs with different fills can bring out a
        // program that reads it.
        Bytes all(kM68kMemory, fill);
        uc_mem_write(m.uc, 0, all.data(), all.size());
    }
    // Keeps 64 KB below the top of the stack clear of the code.
    if (load + code.size() > kRawStackTop - 0x10000) {
        m.run.error = "the code does not fit the machine";
        uc_close(m.uc);
        return m.run;
    }
    uc_mem_write(m.uc, load, code.data(), code.size());
    m.return_address = kRawReturn;
    const std::uint8_t ret[4] = {static_cast<std::uint8_t>(kRawReturn >> 24), static_cast<std::uint8_t>(kRawReturn >> 16),
                                 static_cast<std::uint8_t>(kRawReturn >> 8), static_cast<std::uint8_t>(kRawReturn)};
    // The stack looks as it does after a jsr from kRawReturn, so the program's last rts goes
    // there.
    uc_mem_write(m.uc, kRawStackTop - 4, ret, 4);
    const std::uint8_t nops[4] = {0x4E, 0x71, 0x4E, 0x71};
    uc_mem_write(m.uc, kRawReturn, nops, 4);
    uc_hook h1, h2, h3;
    // A begin address above the end address makes a hook cover all addresses.
    uc_hook_add(m.uc, &h1, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), &m, 1, 0);
    uc_hook_add(m.uc, &h2, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_memory), &m, 1, 0);
    uc_hook_add(m.uc, &h3, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &m, 1, 0);
    // The status register first (it picks the stack pointer A7 names), then
    // the others.
    m.set(UC_M68K_REG_SR, 0x0000);
    M68kRegs r = raw_entry_registers();
    for (int i = 0; i < 8; ++i) m.set(UC_M68K_REG_D0 + i, r.d[i]);
    for (int i = 0; i < 7; ++i) m.set(UC_M68K_REG_A0 + i, r.a[i]);
    m.set(UC_M68K_REG_A7, kRawStackTop - 4);
    m.start = load + entry;
    if (setup) {
        m.run.error = setup(m);
        if (!m.run.error.empty()) {
            uc_close(m.uc);
            return m.run;
        }
    }
    // The end address is out of the program's reach, and the two zeros set no time or instruction
    // limit. A run that does not end by itself is stopped by the count in on_code or by the alarm
    // that in_child sets.
    uc_err err = uc_emu_start(m.uc, m.start, 0xFFFFFFFF, 0, 0);
    if (err != UC_ERR_OK && m.run.error.empty())
        m.run.error = std::string("engine: ") + uc_strerror(err) + " at " + hex(m.reg(UC_M68K_REG_PC));
    // An engine that stops without an error, an exit or the snapshot asked for has not finished
    // the program, so it is reported and cannot pass for a good run.
    if (m.run.error.empty() && !m.run.exited && !(m.opt.end_at_snapshot && m.run.snapshot_taken))
        m.run.error = "stopped at " + hex(m.reg(UC_M68K_REG_PC));
    uc_close(m.uc);
    return m.run;
}

// Runs body in a forked child and returns its result. A crash of the engine ends just the child,
// and what body changes in memory is not seen by the parent: the result has to come through the
// pipe. An alarm of the given seconds kills a child that hangs, and the parent then reports the
// signal.
M68kRun in_child(const std::function<M68kRun()>& body, int seconds) {
    M68kRun result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.error = "no pipe";
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.error = "no fork";
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(static_cast<unsigned>(seconds));
        Writer w;
        serialize(body(), w);
        std::size_t done = 0;
        // A pipe takes a large memory image in parts, so write may accept less than it was
        // offered.
        while (done < w.out.size()) {
            ssize_t n = write(fds[1], w.out.data() + done, w.out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Leaves without the exit handlers and the flush of the stdio buffers, which the child has
        // as copies of the parent's and which would otherwise run or print twice.
        _exit(0);
    }
    // As long as the parent holds the writing end open, its read would not see the end of the data
    // after the child has gone.
    close(fds[1]);
    Bytes got;
    std::uint8_t buf[65536];
    // Reads up to the end of the data before waiting for the child. The other way round, a child
    // with more to write than the pipe holds would block, and the parent would wait for it
    // forever.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!deserialize(got, result)) {
        // Drops the fields that were read before the data ran out.
        result = M68kRun{};
        result.error = WIFSIGNALED(status) ? "the emulation ended with signal " + std::to_string(WTERMSIG(status))
                                           : "the emulation gave no result";
    }
    return result;
}

}  // namespace

bool m68k_machine_available() { return true; }

M68kRun run_raw_68000(const Bytes& code, std::uint32_t load, std::uint32_t entry, const M68kOptions& options,
                      std::uint8_t fill) {
    return in_child([&] { return emulate(code, load, entry, options, fill); }, options.seconds_limit);
}

// Takes the part of GEMDOS that loads a program: text and data go behind a basepage of 256 bytes,
// the BSS is cleared, the fixups are applied, and the stack and basepage are laid out as a
// start-up routine expects them.
M68kRun run_st_program(const Bytes& file, const M68kOptions& options, std::uint8_t fill) {
    return in_child(
        [&] {
            // There is no code for emulate to copy. The load address passed is that of the text
            // segment, so its default start is already the right one.
            return emulate({}, kStBasepage + 256, 0, options, fill, [&](Machine& m) -> std::string {
                auto word = [&](std::size_t at) -> std::uint32_t { return std::uint32_t{file[at]} << 8 | file[at + 1]; };
                auto lng = [&](std::size_t at) -> std::uint32_t { return word(at) << 16 | word(at + 2); };
                if (file.size() < 28 || word(0) != 0x601A) return "no ST program header";
                // Kept in 64 bits, so that lengths near the top of 32 bits cannot wrap around and
                // pass the two checks below.
                const std::uint64_t text = lng(2), data = lng(6), bss = lng(10), symbols = lng(14);
                const bool absolute = word(26) != 0;
                if (28 + text + data + symbols > file.size()) return "the program's lengths run past its file";
                const std::uint32_t base = kStBasepage + 256;
                if (base + text + data + bss > kStStack - 0x1000) return "the program does not fit the machine";
                uc_mem_write(m.uc, base, file.data() + 28, text + data);
                // The file gives the BSS as a length only; the program may count on zeros there,
                // whatever the fill byte is.
                Bytes zero(bss, 0);
                uc_mem_write(m.uc, base + text + data, zero.data(), zero.size());
                // The fixups: a longword with the first offset (0: none), then
                // bytes: 0 ends, 1 steps 254 on, an even value steps on and fixes.
                std::size_t at = 28 + text + data + symbols;
                // An absolute program has no fixups, and a file that ends right after its symbols
                // is taken as having none.
                if (!absolute && at + 4 <= file.size() && lng(at) != 0) {
                    std::uint64_t where = lng(at);
                    at += 4;
                    for (;;) {
                        // where counts from the start of the text and runs on into the data. A
                        // list of the longword 10 hex and the bytes 1, 6, 0 fixes the longwords at
                        // 10 and, 254 + 6 further, at 114 hex.
                        if (where + 4 > text + data) return "a fixup outside the program";
                        std::uint8_t v[4];
                        uc_mem_read(m.uc, base + where, v, 4);
                        // The program is linked for address 0, so the load address is added to
                        // what the longword holds.
                        std::uint32_t x = (std::uint32_t{v[0]} << 24 | std::uint32_t{v[1]} << 16 |
                                           std::uint32_t{v[2]} << 8 | v[3]) + base;
                        const std::uint8_t w[4] = {static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16),
                                                   static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)};
                        uc_mem_write(m.uc, base + where, w, 4);
                        std::uint8_t b = 0;
                        while (at < file.size() && (b = file[at++]) == 1) where += 254;
                        if (b == 0) break;
                        where += b;
                    }
                }
                auto put = [&](std::uint32_t address, std::uint32_t v) {
                    const std::uint8_t w[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
                    uc_mem_write(m.uc, address, w, 4);
                };
                Bytes page(256, 0);
                uc_mem_write(m.uc, kStBasepage, page.data(), page.size());
                // The order is that of the basepage: the start and end of the program's memory,
                // then address and length of the text, the data and the BSS, one longword each at
                // offsets 0 to 28.
                const std::uint32_t fields[8] = {kStBasepage, kStStack, base, static_cast<std::uint32_t>(text),
                                                 static_cast<std::uint32_t>(base + text), static_cast<std::uint32_t>(data),
                                                 static_cast<std::uint32_t>(base + text + data),
                                                 static_cast<std::uint32_t>(bss)};
                for (int i = 0; i < 8; ++i) put(kStBasepage + 4 * static_cast<std::uint32_t>(i), fields[i]);
                put(kStBasepage + 0x20, kStBasepage + 0x80);  // the DTA over the command line
                // The stack: the return address (an rts to it ends the run), then
                // the basepage address.
                put(kStStack - 8, kRawReturn);
                // With A7 at the return address, the basepage address is found at 4(a7), where ST
                // start-up code reads it.
                put(kStStack - 4, kStBasepage);
                const std::uint8_t trap14[4] = {0x4E, 0x4E, 0x4E, 0x71};  // where a Supexec routine returns to
                uc_mem_write(m.uc, kStSupexecReturn, trap14, 4);
                m.st = true;
                // Supexec is served for the 68020 and 68030 choices; with a 68000 a trap #14 ends
                // the run as an exception.
                m.xbios = options.cpu != 68000;
                m.set(UC_M68K_REG_A7, kStStack - 8);
                m.set(UC_M68K_REG_PC, base);
                m.gemdos = true;
                return {};
            });
        },
        options.seconds_limit);
}

namespace {

// The vectors of a library reach 720 bytes below its base, and 768 more bytes are written from the
// base up. The two bases are 4096 apart, which keeps the blocks from overlapping.
constexpr std::uint32_t kExecBase = 0x2000;
constexpr std::uint32_t kDosBase = 0x3000;
constexpr std::uint32_t kArguments = kAmigaArguments;
// Hunks that ask for chip memory are placed from here up, the others from kFastFrom up to the
// heap.
constexpr std::uint32_t kChipFrom = 0x10000;
constexpr std::uint32_t kFastFrom = kAmigaChipEnd + 0x10000;
// The 256 KB from here serve AllocMem; the placing of the hunks has to end before them.
constexpr std::uint32_t kHeapFrom = 0x380000;
constexpr std::uint32_t kHeapTo = 0x3C0000;

// The system's loader, as far as the machine needs it: see the header.
std::string load_amiga(Machine& m, const Bytes& file, const M68kOptions& options) {
    // The place in the file. next and skip move it only when the bytes are there and return false
    // otherwise, so each step below can end with its own message.
    std::size_t at = 0;
    auto next = [&](std::uint32_t& v) {
        if (at + 4 > file.size()) return false;
        v = std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
            file[at + 3];
        at += 4;
        return true;
    };
    auto skip = [&](std::uint32_t longs) {
        // Compares longwords with longwords; multiplying the count first could wrap it for a
        // damaged file.
        if (longs > (file.size() - at) / 4) return false;
        at += 4 * std::size_t{longs};
        return true;
    };
    std::uint32_t v = 0;
    if (!next(v) || v != 0x3F3) return "no hunk header";
    // Each name is a length in longwords and that many longwords of text; a length of 0 ends the
    // list.
    for (;;) {  // resident library names
        if (!next(v)) return "the header is cut short";
        if (v == 0) break;
        if (!skip(v)) return "the header is cut short";
    }
    std::uint32_t table = 0, first = 0, last = 0;
    if (!next(table) || !next(first) || !next(last)) return "the header is cut short";
    if (last < first || last - first >= 256) return "a hunk range the machine does not take";
    const std::uint32_t n = last - first + 1;
    std::vector<std::uint32_t> longs(n), flags(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!next(v)) return "the size table is cut short";
        // The top two bits tell the kind of memory and the other thirty the size in longwords:
        // 40000010 is 16 longwords of chip memory. When both bits are set, one more longword
        // follows, which is read here to keep the table in step.
        flags[i] = v & 0xC0000000u;
        longs[i] = v & 0x3FFFFFFFu;
        if (flags[i] == 0xC0000000u && !next(v)) return "the size table is cut short";
        if (longs[i] > 0x40000) return "a hunk larger than the machine";
    }
    // Places the segments, 8-byte aligned, with gaps, chip ones low.
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
    // 0 keeps the order of the file. Any other number seeds a shuffle, so a program that expects
    // its segments one after the other in memory can be caught, and the same number gives the same
    // places again.
    if (options.segment_order != 0) {
        std::mt19937 rng(options.segment_order);
        std::shuffle(order.begin(), order.end(), rng);
    }
    std::vector<std::uint32_t> base(n);
    std::uint32_t chip = kChipFrom, fast = kFastFrom;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = order[k];
        const bool in_chip = flags[i] == 0x40000000u;
        std::uint32_t& cursor = in_chip ? chip : fast;
        // A segment is two longwords of its own and then the contents. The gap behind it grows
        // with k, so the distances differ. A first chip hunk of 3 longwords begins at 10000 and
        // moves the cursor by 12 + 8 + 256 = 276 to 10114, so the next chip hunk begins at 10118.
        base[i] = (cursor + 7) & ~7u;
        cursor = base[i] + longs[i] * 4 + 8 + 0x100 + 0x48 * k;
        if (cursor > (in_chip ? kAmigaChipEnd - 0x1000 : kHeapFrom)) return "the hunks do not fit the machine";
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        Bytes zero(longs[i] * 4, 0);
        if (!zero.empty()) uc_mem_write(m.uc, base[i] + 8, zero.data(), zero.size());
        // In front of the contents stand the segment's length and the link to the next one. The
        // link is a BPTR, an address divided by four, to the next link field: a next segment at
        // 20000 gives 20004 / 4 = 8001. The last link is 0. The chain follows the hunk numbers,
        // wherever the shuffle put them.
        m.write_long(base[i], longs[i] * 4 + 8);
        m.write_long(base[i] + 4, i + 1 < n ? (base[i + 1] + 4) / 4 : 0);
        m.run.segments.push_back(base[i] + 8);
        m.run.segment_bytes.push_back(longs[i] * 4);
        m.writable.emplace_back(base[i] + 8, base[i] + 8 + longs[i] * 4);
    }
    // The hunks.
    std::uint32_t hunk = 0;
    // Set from the contents of a hunk to its end mark. hunk counts the ended ones, and so it is
    // also the index of the current one.
    bool open = false;
    while (at < file.size()) {
        if (!next(v)) return "a hunk id cut short";
        const std::uint32_t id = v & 0x3FFFFFFFu;
        if (id == 0x3E9 || id == 0x3EA || id == 0x3EB) {
            if (open || hunk >= n) return "more hunks than the size table lists";
            std::uint32_t size = 0;
            if (!next(size)) return "a hunk cut short";
            // Contents may be shorter than the memory the table gives them; the rest stays zero
            // from the clearing above.
            if (size > longs[hunk])
                return "hunk " + std::to_string(hunk) + " holds " + std::to_string(size) +
                       " longwords, more than its memory of " + std::to_string(longs[hunk]);
            // A BSS hunk has its size and no bytes after it.
            if (id != 0x3EB) {
                if (size > (file.size() - at) / 4) return "a hunk cut short";
                if (size) uc_mem_write(m.uc, base[hunk] + 8, file.data() + at, 4 * std::size_t{size});
                at += 4 * std::size_t{size};
            }
            open = true;
        } else if (id == 0x3EC) {
            if (!open) return "relocations outside a hunk";
            // Groups of a count, the number of the target hunk and that many offsets, until a
            // count of 0. The offsets are places in the current hunk.
            for (;;) {
                std::uint32_t count = 0, target = 0;
                if (!next(count)) return "relocations cut short";
                if (count == 0) break;
                if (!next(target)) return "relocations cut short";
                if (target < first || target - first >= n) return "a relocation to a hunk not in the table";
                for (std::uint32_t k = 0; k < count; ++k) {
                    std::uint32_t offset = 0;
                    if (!next(offset)) return "relocations cut short";
                    // For an empty hunk the subtraction wraps to a huge limit, so its length is
                    // tested separately. Otherwise the last offset allowed is the one of the last
                    // longword.
                    if (offset > longs[hunk] * 4 - 4 || longs[hunk] == 0 || (offset & 1))
                        return "a relocation outside its hunk or at an odd offset";
                    const std::uint32_t where = base[hunk] + 8 + offset;
                    // The longword holds an offset into the target hunk. With 10 hex stored and
                    // the target segment at 10000, it becomes 10018, since the contents begin 8
                    // bytes into the segment.
                    m.write_long(where, m.read_long(where) + base[target - first] + 8);
                }
            }
        } else if (id == 0x3F0) {
            for (;;) {
                std::uint32_t k = 0;
                if (!next(k)) return "symbols cut short";
                if (k == 0) break;
                // A symbol is k longwords of name and one of value. The first test keeps k + 1
                // from wrapping to 0.
                if (k == 0xFFFFFFFFu || !skip(k + 1)) return "symbols cut short";
            }
        } else if (id == 0x3F1) {
            std::uint32_t d = 0;
            if (!next(d) || !skip(d)) return "debug block cut short";
        } else if (id == 0x3F2) {
            if (!open) return "an end without a hunk";
            open = false;
            ++hunk;
        } else {
            return "hunk id " + hex(v) + ", which the loader does not know";
        }
    }
    // The last hunk may end with the file, without an end mark.
    if (open) ++hunk;
    if (hunk != n) return std::to_string(n) + " hunks in the table, " + std::to_string(hunk) + " in the file";
    if (n == 0) return "no hunks";
    // exec and dos.library: their vectors, then their bases.
    for (const std::uint32_t lib : {kExecBase, kDosBase}) {
        // 720 bytes of vectors and 0x300 zero bytes from the base up, which stand for the library
        // structure and for the task that FindTask returns.
        Bytes table(6 * kVectorSlots + 0x300, 0);
        for (std::uint32_t k = 0; k < kVectorSlots; ++k) {
            const std::uint8_t slot[6] = {0x4E, 0x4F, 0x4E, 0x75, 0x4E, 0x71};  // trap #15, rts
            std::copy(slot, slot + 6, table.begin() + 6 * k);
        }
        uc_mem_write(m.uc, lib - 6 * kVectorSlots, table.data(), table.size());
    }
    // The version is a big-endian word at offset 20 of a library base, where programs look before
    // they use a call from a later release.
    const std::uint8_t version[2] = {static_cast<std::uint8_t>(options.exec_version >> 8),
                                     static_cast<std::uint8_t>(options.exec_version)};
    uc_mem_write(m.uc, kExecBase + 20, version, 2);
    const std::uint8_t dos_version[2] = {0, 40};
    uc_mem_write(m.uc, kDosBase + 20, dos_version, 2);
    m.write_long(0, 0);
    // Address 4 is the one fixed place in AmigaOS: it holds the base of exec, from which a program
    // finds everything else.
    m.write_long(4, kExecBase);
    m.exec_base = kExecBase;
    m.dos_base = kDosBase;
    m.heap = kHeapFrom;
    m.heap_end = kHeapTo;
    m.amiga = true;
    m.writable.emplace_back(kHeapFrom, kHeapTo);
    m.writable.emplace_back(kAmigaStack - kAmigaStackSize, kAmigaStack);
    // The argument line, the stack and the entry.
    if (options.arguments.size() > 0x400) return "an argument line too long for the machine";
    // The extra byte is the zero that ends the string; D0 gets the length without it.
    uc_mem_write(m.uc, kArguments, options.arguments.c_str(), options.arguments.size() + 1);
    // AmigaDOS starts a program with the return address at A7 and the stack size above it, the
    // argument line in A0 and its length in D0.
    m.write_long(kAmigaStack - 8, kRawReturn);
    m.write_long(kAmigaStack - 4, kAmigaStackSize);
    m.set(UC_M68K_REG_D0, static_cast<std::uint32_t>(options.arguments.size()));
    m.set(UC_M68K_REG_A0, kArguments);
    m.set(UC_M68K_REG_A7, kAmigaStack - 8);
    // The entry is the first byte of the first hunk, wherever that was placed.
    m.start = base[0] + 8;
    // A negative number asks for no stop. The address is known only now that the segments are
    // placed, so it goes into the machine's own copy of the options, which is the one on_code
    // reads.
    if (options.stop_segment >= 0) {
        if (static_cast<std::uint32_t>(options.stop_segment) >= n) return "no such segment to stop at";
        m.opt.stop = true;
        m.opt.stop_pc = base[static_cast<std::uint32_t>(options.stop_segment)] + 8;
    }
    return {};
}

}  // namespace

M68kRun run_amiga_program(const Bytes& file, const M68kOptions& options, std::uint8_t fill) {
    return in_child(
        [&] {
            // The load address is only a stand-by for the size check and the default start;
            // load_amiga sets the real start.
            return emulate({}, kChipFrom, 0, options, fill,
                           [&](Machine& m) -> std::string { return load_amiga(m, file, options); });
        },
        options.seconds_limit);
}

#else

bool m68k_machine_available() { return false; }

M68kRun run_st_program(const Bytes&, const M68kOptions&, std::uint8_t) {
    M68kRun r;
    r.error = "no unicorn engine in this build";
    return r;
}

M68kRun run_raw_68000(const Bytes&, std::uint32_t, std::uint32_t, const M68kOptions&, std::uint8_t) {
    M68kRun r;
    r.error = "no unicorn engine in this build";
    return r;
}

M68kRun run_amiga_program(const Bytes&, const M68kOptions&, std::uint8_t) {
    M68kRun r;
    r.error = "no unicorn engine in this build";
    return r;
}

#endif

bool m68k_tools_available() {
    return std::system("command -v m68k-linux-gnu-as >/dev/null 2>&1 && command -v m68k-linux-gnu-ld >/dev/null 2>&1 "
                       "&& command -v m68k-linux-gnu-objcopy >/dev/null 2>&1") == 0;
}

// Gives a bare image, with no header and no relocations. The files are written beside the source
// under their names, so the source can include them. The directory is removed at the end after a
// success and after a failure alike.
Bytes assemble_m68k(const std::string& source, const std::vector<std::pair<std::string, Bytes>>& files,
                    std::string* error) {
    char tmpl[] = "/tmp/vel-m68k-XXXXXX";
    if (!mkdtemp(tmpl)) {
        if (error) *error = "no temporary directory";
        return {};
    }
    const std::filesystem::path dir = tmpl;
    auto put = [&](const std::string& name, const void* p, std::size_t n) {
        std::ofstream f(dir / name, std::ios::binary);
        f.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    };
    put("prog.s", source.data(), source.size());
    for (const auto& [name, bytes] : files) put(name, bytes.data(), bytes.size());
    // Linked at address 0 with the data right behind the code. Everything else is dropped, a BSS
    // section too, so the image holds just what the source spells out.
    const std::string script = "SECTIONS { . = 0; .text : { *(.text) *(.data) } /DISCARD/ : { *(*) } }\n";
    put("link.ld", script.data(), script.size());
    const std::string d = "'" + dir.string() + "'";
    const std::string cmd = "cd " + d + " && m68k-linux-gnu-as -m68000 --register-prefix-optional -o prog.o prog.s > log 2>&1" +
                            " && m68k-linux-gnu-ld -e 0 -T link.ld -o prog.elf prog.o >> log 2>&1" +
                            " && m68k-linux-gnu-objcopy -O binary prog.elf prog.bin >> log 2>&1";
    Bytes out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(dir / "prog.bin", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else if (error) {
        std::ifstream f(dir / "log");
        *error = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

M68kRegs raw_entry_registers() {
    M68kRegs r;
    for (int i = 0; i < 8; ++i) {
        // Each register gets a value that tells which one it is: D3 starts as D0D0D003 and A3 as
        // 00A0A030. A7 is replaced below by the real stack pointer.
        r.d[i] = 0xD0D0D000u + static_cast<std::uint32_t>(i);
        r.a[i] = 0x00A0A000u + static_cast<std::uint32_t>(i) * 0x10u;
    }
    r.a[7] = kRawStackTop - 4;
    return r;
}


namespace {

// Assembles a source text with -m68000 into its object file; empty, with
// the assembler's messages in error, when that failed.
Bytes assemble_object(const std::string& source, std::string* error) {
    char tmpl[] = "/tmp/vel-obj-XXXXXX";
    if (!mkdtemp(tmpl)) {
        if (error) *error = "no temporary directory";
        return {};
    }
    const std::filesystem::path dir = tmpl;
    std::ofstream(dir / "prog.s") << source;
    const std::string cmd = "cd '" + dir.string() +
                            "' && m68k-linux-gnu-as -m68000 --register-prefix-optional -o prog.o prog.s > log 2>&1";
    Bytes out;
    const bool ok = std::system(cmd.c_str()) == 0;
    // Reads the object after a success and the messages after a failure, before the directory
    // goes.
    std::ifstream f(dir / (ok ? "prog.o" : "log"), std::ios::binary);
    Bytes read(std::istreambuf_iterator<char>(f), {});
    if (ok) out = std::move(read);
    else if (error) *error = std::string(read.begin(), read.end());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

void write_object(const std::filesystem::path& path, const Bytes& object) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(object.data()), static_cast<std::streamsize>(object.size()));
}

}  // namespace

Bytes assemble_st_program(const std::string& source, bool absolute, std::string* error) {
    const Bytes object = assemble_object(source, error);
    return object.empty() ? Bytes{} : link_st_program(object, absolute, error);
}

// Turns one relocatable object into an ST program file: header, text, data and fixup list. With
// absolute set the file is marked as having no fixups, and an object that would need some is
// refused.
Bytes link_st_program(const Bytes& object, bool absolute, std::string* error) {
    // Linked at two addresses: the longwords that differ by the distance are
    // the ones to fix up.
    auto link = [&](std::uint32_t base, Bytes& text, Bytes& data, std::uint32_t& bss) {
        // One output section, so that nothing pads between text and data;
        // the symbols give the segments' ends.
        const std::string script = "SECTIONS { . = " + std::to_string(base) +
                                   "; .text : { *(.text) . = ALIGN(4); vel_text_end = .; *(.data) . = ALIGN(4);"
                                   " vel_data_end = .; *(.bss) *(COMMON) . = ALIGN(2); vel_bss_end = .; }"
                                   " /DISCARD/ : { *(*) } }\n";
        char tmpl[] = "/tmp/vel-st-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        const std::filesystem::path dir = tmpl;
        write_object(dir / "prog.o", object);
        std::ofstream(dir / "link.ld") << script;
        const std::string d = "'" + dir.string() + "'";
        const std::string cmd = "cd " + d +
                                " && m68k-linux-gnu-ld -e 0 -T link.ld -o prog.elf prog.o > log 2>&1"
                                " && m68k-linux-gnu-objcopy -O binary prog.elf prog.bin >> log 2>&1"
                                " && m68k-linux-gnu-nm prog.elf | awk '$3 ~ /^vel_/ { print $3, $1 }' > ends.txt";
        const bool ok = std::system(cmd.c_str()) == 0;
        auto slurp = [&](const char* name) {
            std::ifstream f(dir / name, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        };
        bool good = false;
        if (ok) {
            const Bytes all = slurp("prog.bin");
            std::ifstream f(dir / "ends.txt");
            std::string name, value;
            std::uint32_t text_end = 0, data_end = 0, bss_end = 0;
            while (f >> name >> value) {
                // nm gives linked addresses. Without the base they are offsets from the start of
                // the text, and mean the same in both links.
                const auto v = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16)) - base;
                if (name == "vel_text_end") text_end = v;
                if (name == "vel_data_end") data_end = v;
                if (name == "vel_bss_end") bss_end = v;
            }
            // The BSS is in the same output section, so the image may go on past the data. Cutting
            // at data_end keeps those bytes out of the file, and the BSS is given by its length
            // alone.
            if (text_end <= data_end && data_end <= bss_end && data_end <= all.size()) {
                text.assign(all.begin(), all.begin() + text_end);
                data.assign(all.begin() + text_end, all.begin() + data_end);
                bss = bss_end - data_end;
                good = true;
            }
        } else if (error) {
            Bytes log = slurp("log");
            *error = std::string(log.begin(), log.end());
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return good;
    };
    Bytes text, data, text2, data2;
    std::uint32_t bss = 0, bss2 = 0;
    // Moving by 10000 hex leaves the low half of each address as it is and raises the high half by
    // one, so the longword 00000120 of the first link reads 00010120 in the second.
    const std::uint32_t shift = 0x10000;
    if (!link(0, text, data, bss) || !link(shift, text2, data2, bss2)) return {};
    Bytes image = text;
    image.insert(image.end(), data.begin(), data.end());
    Bytes image2 = text2;
    image2.insert(image2.end(), data2.begin(), data2.end());
    auto put = [](Bytes& b, std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    Bytes out;
    // The header takes 28 bytes: the magic word, the lengths of text, data, BSS and symbols, two
    // more longwords left at 0, and the word that marks an absolute program.
    put(out, 0x601A, 2);
    put(out, static_cast<std::uint32_t>(text.size()), 4);
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    put(out, bss, 4);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, absolute ? 0xFFFF : 0, 2);
    out.insert(out.end(), image.begin(), image.end());
    std::vector<std::uint32_t> fixups;
    // Steps by words, because a longword may begin at any even address. After a hit the second
    // step skips its other half, so one reference is not looked at twice.
    for (std::size_t i = 0; i + 4 <= image.size() && image2.size() == image.size(); i += 2) {
        auto at = [&](const Bytes& b) {
            return std::uint32_t{b[i]} << 24 | std::uint32_t{b[i + 1]} << 16 | std::uint32_t{b[i + 2]} << 8 | b[i + 3];
        };
        if (at(image2) - at(image) == shift) {
            fixups.push_back(static_cast<std::uint32_t>(i));
            i += 2;
        }
    }
    if (absolute && !fixups.empty()) {
        if (error) *error = "an absolute program with absolute references";
        return {};
    }
    // A first offset of 0 stands for an empty list.
    if (fixups.empty()) {
        put(out, 0, 4);
        return out;
    }
    put(out, fixups[0], 4);
    for (std::size_t k = 1; k < fixups.size(); ++k) {
        // A step byte reaches 254 at most, and 1 moves on by 254 without a fixup. A distance of
        // 300 is written as 1 and 46, one of exactly 254 as the single byte 254. The distances are
        // even, so what is left after the loop cannot be mistaken for a 1.
        std::uint32_t step = fixups[k] - fixups[k - 1];
        for (; step > 254; step -= 254) out.push_back(1);
        out.push_back(static_cast<std::uint8_t>(step));
    }
    out.push_back(0);
    // Brings the file to an even length.
    if (out.size() & 1) out.push_back(0);
    return out;
}

}  // namespace vel::test

namespace vel::test {

Bytes assemble_amiga_program(const std::string& source, std::string* error) {
    const Bytes object = assemble_object(source, error);
    return object.empty() ? Bytes{} : link_amiga_program(object, error);
}

// Makes a hunk of each section in the object that has a size and a name beginning with .text,
// .data or .bss, in the object's order. A name that ends in _chip or _fast asks for that kind of
// memory. The references come from comparing two links, as for the ST, but here the distance also
// has to tell which section is meant.
Bytes link_amiga_program(const Bytes& object, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return Bytes{};
    };
    char tmpl[] = "/tmp/vel-amiga-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("no temporary directory");
    const std::filesystem::path dir = tmpl;
    // Many returns follow; the destructor removes the directory on each of them.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    auto slurp = [&](const std::string& name) {
        std::ifstream f(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    auto shell = [&](const std::string& command) {
        // Each command is a shell of its own, so the change of directory is repeated. Error output
        // is appended to one log for the message.
        return std::system(("cd '" + dir.string() + "' && " + command + " 2>> log").c_str()) == 0;
    };
    write_object(dir / "prog.o", object);
    if (!shell("m68k-linux-gnu-objdump -h prog.o > sections.txt")) {
        const Bytes log = slurp("log");
        return fail(std::string(log.begin(), log.end()));
    }
    // The sections that become hunks, in the object file's order.
    struct Section {
        std::string name;
        std::uint32_t type;
        std::uint32_t flags;
        Bytes image[2];
        std::uint32_t size = 0;
    };
    std::vector<Section> sections;
    {
        std::ifstream f(dir / "sections.txt");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string index, name, size;
            // objdump prints headings and a line of flags under each section. Just the lines that
            // begin with the section's number hold a name and a size.
            if (!(in >> index >> name >> size) || index.empty() || !std::isdigit(static_cast<unsigned char>(index[0])))
                continue;
            const std::uint32_t type = name.rfind(".text", 0) == 0   ? 0x3E9u
                                       : name.rfind(".data", 0) == 0 ? 0x3EAu
                                       : name.rfind(".bss", 0) == 0  ? 0x3EBu
                                                                      : 0u;
            // The size is hexadecimal. Empty sections are left out: the assembler makes .text,
            // .data and .bss even for a source that puts nothing in them.
            if (type == 0 || std::stoul(size, nullptr, 16) == 0) continue;
            auto ends = [&](const char* s) {
                const std::string t = s;
                return name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
            };
            sections.push_back({name, type, ends("_chip") ? kMemChip : ends("_fast") ? kMemFast : 0u, {}, 0});
        }
    }
    // The loader enters a program at the start of its first hunk, so that one has to be code.
    if (sections.empty() || sections[0].type != 0x3E9) return fail("the first section is no code");
    if (sections.size() > 12) return fail("too many sections");
    // Linked twice, each section far from the others and moved by its own
    // distance the second time: a longword that moves by a section's
    // distance refers to that section.
    auto base = [](std::size_t k, int pass) {
        // Section 0 moves from 01000000 to 01010000 and section 2 from 03000000 to 03030000. The
        // distances 10000, 20000, 30000 and so on all differ, so the distance a longword moves by
        // names its target.
        return static_cast<std::uint32_t>(0x01000000u * (k + 1) + (pass ? 0x10000u * (k + 1) : 0u));
    };
    for (int pass = 0; pass < 2; ++pass) {
        std::string script = "SECTIONS {\n";
        // The alignment at the end of each section makes its length a whole number of longwords,
        // the unit in which hunk sizes are given.
        for (std::size_t k = 0; k < sections.size(); ++k)
            script += "  " + sections[k].name + " " + std::to_string(base(k, pass)) + " : { *(" + sections[k].name +
                      ") . = ALIGN(4); }\n";
        script += "  /DISCARD/ : { *(*) }\n}\n";
        std::ofstream(dir / "link.ld") << script;
        const std::string elf = "prog" + std::to_string(pass) + ".elf";
        if (!shell("m68k-linux-gnu-ld -e 0 -T link.ld -o " + elf + " prog.o") ||
            !shell("m68k-linux-gnu-objdump -h " + elf + " > linked.txt")) {
            const Bytes log = slurp("log");
            return fail(std::string(log.begin(), log.end()));
        }
        std::ifstream f(dir / "linked.txt");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string index, name, size;
            if (!(in >> index >> name >> size)) continue;
            // The size is taken again from the linked file, since it now includes the padding of
            // the alignment.
            for (auto& s : sections)
                if (s.name == name) s.size = static_cast<std::uint32_t>(std::stoul(size, nullptr, 16));
        }
        for (std::size_t k = 0; k < sections.size(); ++k) {
            Section& s = sections[k];
            if (s.type == 0x3EB) continue;
            const std::string out = "sec" + std::to_string(k) + "_" + std::to_string(pass) + ".bin";
            if (!shell("m68k-linux-gnu-objcopy -O binary -j " + s.name + " " + elf + " " + out))
                return fail("objcopy failed for " + s.name);
            s.image[pass] = slurp(out);
            // Both images get the full length of the section, so that they can be compared place
            // by place.
            s.image[pass].resize(s.size, 0);
        }
    }
    std::vector<HunkSpec> hunks;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Section& s = sections[i];
        HunkSpec h;
        h.type = s.type;
        h.mem_flags = s.flags;
        if (s.size % 4) return fail(s.name + " is not a whole number of longwords");
        h.memory_longs = s.size / 4;
        if (s.type != 0x3EB) {
            Bytes& a = s.image[0];
            const Bytes& b = s.image[1];
            // One list of offsets for each target section, as the relocation block groups them by
            // target.
            std::vector<std::vector<std::uint32_t>> to(sections.size());
            for (std::size_t j = 0; j + 4 <= a.size(); j += 2) {
                auto at = [&](const Bytes& x) {
                    return std::uint32_t{x[j]} << 24 | std::uint32_t{x[j + 1]} << 16 | std::uint32_t{x[j + 2]} << 8 |
                           x[j + 3];
                };
                // 0 means plain code or data, the same in both links.
                const std::uint32_t moved = at(b) - at(a);
                if (moved == 0) continue;
                std::size_t k = 0;
                while (k < sections.size() && moved != base(k, 1) - base(k, 0)) ++k;
                if (k == sections.size()) continue;  // a longword across a reference's high half
                // The target's address is taken off again, which leaves the offset that the loader
                // adds the segment's address to. A longword 02000010 that moved by 20000 refers to
                // section 1 and is stored as 00000010.
                const std::uint32_t value = at(a) - base(k, 0);
                for (int q = 0; q < 4; ++q) a[j + static_cast<std::size_t>(q)] = static_cast<std::uint8_t>(value >> (24 - 8 * q));
                to[k].push_back(static_cast<std::uint32_t>(j));
                // With the step of the loop this passes the whole longword, which has just been
                // rewritten in one of the two images and must not be compared again.
                j += 2;
            }
            for (std::size_t k = 0; k < sections.size(); ++k)
                if (!to[k].empty()) h.relocs.push_back({static_cast<std::uint32_t>(k), to[k]});
            h.data = a;
        }
        // One hunk for each section and in the same order, so the section numbers in the
        // relocations are also the hunk numbers.
        hunks.push_back(std::move(h));
    }
    return write_hunk_file(hunks);
}

}  // namespace vel::test
