#include "tests/support/depack_runs.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "codec/codec_params.hpp"
#include "codec/memory_codec.hpp"
#include "tests/support/dos_machine.hpp"
#include "tests/support/m68k_machine.hpp"

namespace vel::test {
namespace {

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_le16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Where things lie, as offsets from the driver's first byte: the driver
// (64 bytes at most), the routine behind it, then the block and the output.
struct Layout {
    std::uint32_t block = 0;
    std::uint32_t output = 0;
    std::uint32_t end = 0;  // past the block and the output
};

constexpr std::uint32_t kRoutineAt = 64;

// Several times what a routine takes (some tens per byte at most): a
// routine that runs wild on a stream it overtook stops soon.
std::uint64_t instruction_limit(const Bytes& block, std::uint32_t length) {
    return 100 * (std::uint64_t{length} + block.size()) + 100000;
}

Layout lay_out(std::size_t routine_size, const Bytes& block, std::uint32_t length, const DepackPlacement& p) {
    Layout l;
    std::uint32_t area = (kRoutineAt + static_cast<std::uint32_t>(routine_size) + 15) / 16 * 16 + 256;
    auto size = static_cast<std::uint32_t>(block.size());
    if (!p.in_place_room) {
        l.block = area + p.skew;
        l.output = l.block + size + 256 + p.skew;
    } else {
        // Room below the output for a block longer than the output and its
        // room (its header, or more, then lies below the output).
        l.output = area + std::max<std::uint32_t>(size, 256) + p.skew;
        l.block = l.output + length + *p.in_place_room - size;
    }
    l.end = std::max(l.block + size, l.output + length) + 256;
    return l;
}

// The 68000 ----------------------------------------------------------------

constexpr std::uint32_t kLoad68 = 0x10000;
// The driver's instruction behind the bsr and its store of the status
// register, and where that goes (the engine's own view of the condition
// codes is not kept up to date between instructions).
constexpr std::uint32_t kAfterCall68 = 26;
constexpr std::uint32_t kCcrAt = 60;
constexpr std::uint8_t kFill68 = 0xA5;

DepackRun run_68000(const Bytes& routine, const Bytes& block, std::uint32_t length, const DepackPlacement& p) {
    DepackRun run;
    Layout l = lay_out(routine.size(), block, length, p);
    Bytes image(std::max<std::uint32_t>(l.block + static_cast<std::uint32_t>(block.size()),
                                        kRoutineAt + static_cast<std::uint32_t>(routine.size())),
                kFill68);
    // movem.l a0-a1,-(sp); movea.l #block,a0; movea.l #output,a1;
    // bsr.w routine; move.w sr,ccr_at.l; movem.l (sp)+,a0-a1; rts
    const std::uint8_t driver[] = {0x48, 0xE7, 0x00, 0xC0, 0x20, 0x7C, 0,    0,    0,    0,    0x22,
                                   0x7C, 0,    0,    0,    0,    0x61, 0x00, 0,    0,    0x40, 0xF9,
                                   0,    0,    0,    0,    0x4C, 0xDF, 0x03, 0x00, 0x4E, 0x75};
    std::copy(std::begin(driver), std::end(driver), image.begin());
    put_be32(image, 6, kLoad68 + l.block);
    put_be32(image, 12, kLoad68 + l.output);
    put_be32(image, 22, kLoad68 + kCcrAt);
    image[18] = 0;
    image[19] = static_cast<std::uint8_t>(kRoutineAt - 18);
    std::copy(routine.begin(), routine.end(), image.begin() + kRoutineAt);
    std::copy(block.begin(), block.end(), image.begin() + l.block);

    M68kOptions o;
    o.stop = true;
    o.stop_pc = kLoad68 + kAfterCall68;
    o.end_at_snapshot = true;
    o.keep_from = kLoad68;
    o.keep_length = l.end;
    o.guard_from = kLoad68 + l.end;
    o.guard_to = kRawStackTop - 0x1000;
    o.instruction_limit = instruction_limit(block, length);
    M68kRun r = run_raw_68000(image, kLoad68, 0, o, kFill68);
    run.error = r.error;
    if (!r.snapshot_taken) {
        if (run.error.empty()) run.error = "the routine did not return to the driver";
        return run;
    }
    run.instructions = r.instructions_to_snapshot - 4;  // the driver's 3 before the call and the store
    run.result = static_cast<std::int32_t>(r.regs.d[0]);
    run.output.assign(r.memory.begin() + l.output, r.memory.begin() + l.output + length);

    M68kRegs entry = raw_entry_registers();
    for (int i = 1; i < 8 && run.registers.empty(); ++i)
        if (r.regs.d[i] != entry.d[i]) run.registers = std::string("D") + std::to_string(i) + " = " + hex(r.regs.d[i]);
    for (int i = 2; i < 7 && run.registers.empty(); ++i)
        if (r.regs.a[i] != entry.a[i]) run.registers = std::string("A") + std::to_string(i) + " = " + hex(r.regs.a[i]);
    if (run.registers.empty() && r.regs.a[0] != kLoad68 + l.block) run.registers = "A0 = " + hex(r.regs.a[0]);
    if (run.registers.empty() && r.regs.a[1] != kLoad68 + l.output) run.registers = "A1 = " + hex(r.regs.a[1]);
    if (run.registers.empty() && r.regs.a[7] != kRawStackTop - 12) run.registers = "A7 = " + hex(r.regs.a[7]);
    // The condition codes of tst.l d0: N and Z by D0, V and C clear.
    std::uint16_t ccr = static_cast<std::uint16_t>((run.result < 0 ? 8 : 0) | (run.result == 0 ? 4 : 0));
    std::uint16_t sr = static_cast<std::uint16_t>((r.memory[kCcrAt] << 8) | r.memory[kCcrAt + 1]);
    if (run.registers.empty() && (sr & 0x0F) != ccr) run.registers = "CCR = " + hex(sr & 0x1F);

    for (std::uint32_t i = 0; i < l.end && run.stray_write.empty(); ++i) {
        if ((i >= l.output && i < l.output + length) || i == kCcrAt || i == kCcrAt + 1) continue;
        std::uint8_t before = i < image.size() ? image[i] : kFill68;
        if (r.memory[i] != before) run.stray_write = "byte at " + hex(kLoad68 + i) + " changed";
    }
    return run;
}

// The 8086 -----------------------------------------------------------------

constexpr std::uint32_t kAfterCall86 = 39;  // the driver's instruction behind the call
constexpr std::uint16_t kStackPointer = 0x400;

// A far pointer, from the image's segment, to the image's offset at: an
// offset up to 800Fh, so that the routine meets pointers it must normalise.
struct FarPointer {
    std::uint16_t segment = 0;  // added to the image's segment
    std::uint16_t offset = 0;
};
FarPointer far_pointer(std::uint32_t at) {
    std::uint32_t seg = (at >> 4) > 0x800 ? (at >> 4) - 0x800 : 0;
    return {static_cast<std::uint16_t>(seg), static_cast<std::uint16_t>(at - seg * 16)};
}

DepackRun run_8086(const Bytes& routine, const Bytes& block, std::uint32_t length, const DepackPlacement& p) {
    DepackRun run;
    Layout l = lay_out(routine.size(), block, length, p);
    FarPointer from = far_pointer(l.block), to = far_pointer(l.output);
    std::uint32_t image_size = std::max<std::uint32_t>(l.block + static_cast<std::uint32_t>(block.size()),
                                                       kRoutineAt + static_cast<std::uint32_t>(routine.size()));
    Bytes image(image_size, 0x5C);
    const std::uint8_t driver[] = {
        0x8C, 0xC8, 0x05, 0, 0, 0x8E, 0xD8, 0xBE, 0, 0,  // mov ax,cs; add ax,seg; mov ds,ax; mov si,off
        0x8C, 0xC8, 0x05, 0, 0, 0x8E, 0xC0, 0xBF, 0, 0,  // the same for ES:DI
        0xBB, 0xB2, 0xB1, 0xB9, 0xC2, 0xC1, 0xBD, 0xB4, 0xB3,  // bx, cx, bp
        0xBA, 0xD2, 0xD1, 0xB8, 0xA2, 0xA1,                    // dx, ax
        0xFD,                                                  // std: the routine must clear DF
        0xE8, 0, 0,                                            // call routine
        0xB8, 0x00, 0x4C, 0xCD, 0x21};                         // mov ax,4C00h; int 21h
    std::copy(std::begin(driver), std::end(driver), image.begin());
    put_le16(image, 3, from.segment);
    put_le16(image, 8, from.offset);
    put_le16(image, 13, to.segment);
    put_le16(image, 18, to.offset);
    put_le16(image, 37, kRoutineAt - kAfterCall86);
    std::copy(routine.begin(), routine.end(), image.begin() + kRoutineAt);
    std::copy(block.begin(), block.end(), image.begin() + l.block);

    // The EXE file: a 32-byte header, the image, no relocations; the stack
    // segment above the output.
    std::uint32_t image_paras = (image_size + 15) / 16;
    std::uint32_t stack_para = (l.end + 1023) / 16;
    std::uint32_t total_paras = stack_para + kStackPointer / 16;
    if (total_paras > 0x9000) {
        run.error = "the test's block and output do not fit the machine's memory";
        return run;
    }
    Bytes exe(32 + image.size(), 0);
    exe[0] = 'M';
    exe[1] = 'Z';
    std::uint32_t file_size = 32 + image_size;
    put_le16(exe, 2, file_size % 512);
    put_le16(exe, 4, (file_size + 511) / 512);
    put_le16(exe, 8, 2);
    put_le16(exe, 0x0A, total_paras - image_paras);
    put_le16(exe, 0x0C, 0xFFFF);
    put_le16(exe, 0x0E, stack_para);
    put_le16(exe, 0x10, kStackPointer);
    put_le16(exe, 0x18, 0x1C);
    std::copy(image.begin(), image.end(), exe.begin() + 32);

    DosOptions start;
    start.snapshot_at_start = true;
    start.end_at_snapshot = true;
    DosRun before = run_dos(exe, true, start);
    DosOptions o;
    o.stop = true;
    o.stop_cs = 0;
    o.stop_ip = kAfterCall86;
    o.end_at_snapshot = true;
    o.instruction_limit = instruction_limit(block, length);
    DosRun r = run_dos(exe, true, o);
    run.error = !before.error.empty() ? before.error : r.error;
    if (!r.snapshot_taken || !before.snapshot_taken) {
        if (run.error.empty()) run.error = "the routine did not return to the driver";
        return run;
    }
    run.instructions = r.instructions_to_snapshot - 14;
    run.result = static_cast<std::int32_t>((std::uint32_t{r.regs.dx} << 16) | r.regs.ax);
    run.carry = (r.regs.flags & 1) != 0;
    std::uint32_t base = r.image_segment * 16u;
    run.output.assign(r.memory.begin() + base + l.output, r.memory.begin() + base + l.output + length);

    const DosRegs& g = r.regs;
    auto is = r.image_segment;
    struct Want {
        const char* name;
        std::uint32_t have, want;
    } wants[] = {{"BX", g.bx, 0xB1B2},
                 {"CX", g.cx, 0xC1C2},
                 {"BP", g.bp, 0xB3B4},
                 {"SI", g.si, from.offset},
                 {"DI", g.di, to.offset},
                 {"DS", g.ds, static_cast<std::uint16_t>(is + from.segment)},
                 {"ES", g.es, static_cast<std::uint16_t>(is + to.segment)},
                 {"SS", g.ss, static_cast<std::uint16_t>(is + stack_para)},
                 {"SP", g.sp, kStackPointer},
                 {"DF", (g.flags >> 10) & 1u, 0}};
    for (const Want& w : wants)
        if (run.registers.empty() && w.have != w.want) run.registers = std::string(w.name) + " = " + hex(w.have);

    std::uint32_t out_from = base + l.output, out_to = out_from + length;
    std::uint32_t stack_to = (is + stack_para) * 16u + kStackPointer, stack_from = stack_to - 1024;
    for (std::uint32_t i = 0; i < r.memory.size() && run.stray_write.empty(); ++i) {
        if ((i >= out_from && i < out_to) || (i >= stack_from && i < stack_to)) continue;
        if (r.memory[i] != before.memory[i]) run.stray_write = "byte at " + hex(i) + " changed";
    }
    return run;
}

}  // namespace

const char* depack_cpu_name(DepackCpu cpu) { return cpu == DepackCpu::m68000 ? "68000" : "8086"; }

Bytes depack_routine(DepackCpu cpu, int method) {
#ifdef VEL_DEPACK_DIR
    if (cpu == DepackCpu::m68000 ? !m68k_machine_available() : !dos_machine_available()) return {};
    std::string path = std::string(VEL_DEPACK_DIR) + "/depack_" + depack_cpu_name(cpu) + "_m" +
                       std::to_string(method) + ".bin";
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
#else
    (void)cpu;
    (void)method;
    return {};
#endif
}

DepackBlock depack_block(const Bytes& data, int method, std::uint16_t key) {
    auto n = static_cast<std::uint32_t>(data.size());
    if (method == 0) {
        Bytes b = {'Q', 'Z', 'V', 0};
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * i)));
        b.insert(b.end(), data.begin(), data.end());
        return {b, 0};
    }
    MemoryPackResult r = pack_memory(data, PackParams::for_method(method, key), 2 * n + 4096);
    return {r.block, r.leeway};
}

DepackRun run_depack(DepackCpu cpu, int method, const Bytes& block, std::uint32_t expected_length,
                     const DepackPlacement& placement) {
    Bytes routine = depack_routine(cpu, method);
    if (routine.empty()) {
        DepackRun run;
        run.error = std::string("no ") + depack_cpu_name(cpu) + " routine of method " + std::to_string(method);
        return run;
    }
    return cpu == DepackCpu::m68000 ? run_68000(routine, block, expected_length, placement)
                                    : run_8086(routine, block, expected_length, placement);
}

}  // namespace vel::test
