// The examples of depack/ as a user builds them: a file packed by the real
// vel binary, taken into the example program with the routine, and the
// program run on the emulated CPU (with its opcode check). The 68000
// example is C through vel_depack.h, compiled with the cross compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/depack_runs.hpp"
#include "tests/support/dos_machine.hpp"
#include "tests/support/m68k_c_programs.hpp"
#include "tests/support/m68k_machine.hpp"
#include "tests/support/run_vel.hpp"

namespace vel::test {
namespace {

// VEL_SOURCE_DIR must expand to a quoted string literal, since it is joined to the text after it
// by literal concatenation.
const std::string kDepack = VEL_SOURCE_DIR "/depack";
const std::string kStubsPc = VEL_SOURCE_DIR "/stubs/pc";
const std::string kStubs68k = VEL_SOURCE_DIR "/stubs/m68k";

// Read in binary, so packed bytes arrive unchanged. A file that cannot be opened gives an empty
// result, not an error.
Bytes slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string text_of(const std::string& path) {
    Bytes b = slurp(path);
    return std::string(b.begin(), b.end());
}

// Runs a shell command; its output goes to log.
bool shell(const std::string& command, const std::string& log) {
    // The parentheses put the whole command under one redirection; without them only the last step
    // of an && chain would reach the log. Only exit status 0 counts as success.
    return std::system(("(" + command + ") >'" + log + "' 2>&1").c_str()) == 0;
}

std::string repeated(const std::string& line, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += line;
    return s;
}

TEST(DepackExamples, DosProgramUnpacksAndPrintsItsMessage) {
    // Method 2 here has to agree with the -m2 given to the packer below.
    if (!dos_machine_available() || depack_routine(DepackCpu::i8086, 2).empty())
        GTEST_SKIP() << "needs unicorn and nasm";
    TempDir dir;
    std::string message = repeated("Packed by vel, unpacked on the 8086.\r\n", 40);
    // The '$' ends a string for DOS's print-string call, so it is packed with the text but left
    // out of the expected output.
    write_file(dir.file("MESSAGE.TXT"), message + "$");
    RunResult packed = run_vel({"p", "-m2", "MESSAGE.TXT"}, dir.path());
    ASSERT_EQ(packed.exit_code, 0) << packed.out;
    // Packing replaces the file under its own name. The message is 40 lines of 38 bytes, 1520 in
    // all, so the packed file must stay below 380.
    ASSERT_LT(slurp(dir.file("MESSAGE.TXT")).size(), message.size() / 4) << "not packed";
    std::string log = dir.file("nasm.log");
    // The single quotes are for the shell; the double quotes inside them reach nasm, making
    // MESSAGE a string holding the path.
    ASSERT_TRUE(shell("nasm -f bin -w+all -I'" + kDepack + "/' -I'" + kStubsPc + "/' -DMESSAGE='\"" +
                          dir.file("MESSAGE.TXT") + "\"' -o '" + dir.file("EXAMPLE.COM") + "' '" + kDepack +
                          "/example_8086.asm'",
                      log))
        << text_of(log);
    DosRun run = run_dos(slurp(dir.file("EXAMPLE.COM")), false, {});
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, message);
}

TEST(DepackExamples, CProgramOn68000UnpacksItsLevel) {
    if (!m68k_machine_available() || !m68k_c_compiler_available() ||
        depack_routine(DepackCpu::m68000, 2).empty())
        GTEST_SKIP() << "needs unicorn, m68k binutils and m68k-linux-gnu-gcc";
    TempDir dir;
    // A level map: walls, floor and a few things.
    std::string level;
    for (int row = 0; row < 48; ++row) {
        // Walls are tested first, so a '$' never breaks one. Row 1, column 17 gives 7 + 51 = 58, a
        // multiple of 29, and becomes '$'.
        for (int col = 0; col < 63; ++col)
            level += row == 0 || row == 47 || col == 0 || col == 62 || (row % 8 == 4 && col % 5 != 2) ? '#'
                     : (row * 7 + col * 3) % 29 == 0                                                 ? '$'
                                                                                                     : '.';
        level += '\n';
    }
    // Counted before packing, as the result the program must return: 126 in the top and bottom
    // rows, 92 at the sides and 49 in each of six inner rows, 512 in all.
    long walls = static_cast<long>(std::count(level.begin(), level.end(), '#'));
    write_file(dir.file("LEVEL.MAP"), level);
    RunResult packed = run_vel({"p", "-m2", "LEVEL.MAP"}, dir.path());
    ASSERT_EQ(packed.exit_code, 0) << packed.out;
    ASSERT_LT(slurp(dir.file("LEVEL.MAP")).size(), level.size() / 2) << "not packed";

    // The program's start, which calls the example and returns its result,
    // and the packed level with its size.
    write_file(dir.file("start.s"),
               "        .text\n"
               "        .globl start\n"
               "start:  jsr     load_level\n"
               "        rts\n"
               "        .section .rodata\n"
               "        .globl level_packed, level_size\n"
               "        .even\n"
               "level_size:   .long " + std::to_string(level.size()) + "\n"
               "level_packed: .incbin \"" + dir.file("LEVEL.MAP") + "\"\n");
    // The raw binary keeps no entry point, so start.o is placed first. The address must match the
    // one passed to run_raw_68000.
    write_file(dir.file("link.ld"),
               "SECTIONS { . = 0x20000; .text : { start.o(.text) *(.text*) *(.rodata*) *(.data*) "
               "*(.bss*) *(COMMON) } /DISCARD/ : { *(*) } }\n");
    // The quote opened here is left for the cd command to close.
    const std::string d = "'" + dir.path() + "/";
    std::string log = dir.file("build.log");
    // After the cd, plain names such as start.s and link.ld are found in the temporary directory;
    // && stops at the first failing tool.
    std::string build =
        "cd " + d + "' && m68k-linux-gnu-gcc -m68000 -Os -Wall -Wextra -Werror -ffreestanding -fno-pic -I'" +
        kDepack + "' -c -o example.o '" + kDepack + "/example_68000.c' && " +
        "m68k-linux-gnu-as -m68000 -o start.o start.s && " +
        "m68k-linux-gnu-as -m68000 --register-prefix-optional -I'" + kDepack + "' -I'" + kStubs68k +
        "' -o depack.o '" + kDepack + "/depack_68000_m2.s' && " +
        "m68k-linux-gnu-ld -z noexecstack -T link.ld -e start -o example.elf start.o example.o depack.o && " +
        "m68k-linux-gnu-objcopy -O binary example.elf example.bin";
    ASSERT_TRUE(shell(build, log)) << text_of(log);
    M68kRun run = run_raw_68000(slurp(dir.file("example.bin")), 0x20000, 0, {});
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.exited);
    // 512 does not fit in a byte, so the result must come back wider than a usual process exit
    // status.
    EXPECT_EQ(run.exit_code, walls);
}

}  // namespace
}  // namespace vel::test
