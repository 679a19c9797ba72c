/*
 * Builds the C test programs by running the m68k cross tools in a temporary directory of its own.
 * build_c_object compiles the start-up layer and program.c and joins them into one relocatable
 * object; the ST and Amiga builders hand that object to the linker for their machine. An empty
 * result means failure at each stage, with the text in error when the caller gave a pointer.
 */
#include "tests/support/m68k_c_programs.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vel::test {

bool m68k_c_compiler_available() {
    return m68k_tools_available() && std::system("command -v m68k-linux-gnu-gcc >/dev/null 2>&1") == 0;
}

Bytes build_c_object(CMachine machine, const CProgramOptions& options, std::string* error) {
    char tmpl[] = "/tmp/vel-c68k-XXXXXX";
    if (!mkdtemp(tmpl)) {
        if (error) *error = "no temporary directory";
        return {};
    }
    const std::filesystem::path dir = tmpl;
    // Removes the directory on each way out. The results are read into memory before that, and the
    // error code form keeps a failed removal from throwing out of a destructor.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    // The command below changes into this directory and compiles with -I., so a header written
    // here can be included by program.c.
    for (const auto& [name, text] : options.files) std::ofstream(dir / name, std::ios::binary) << text;
    // One object of three sections, the start-up layer first (its first
    // instruction is where the machine enters the program).
    std::ofstream(dir / "join.ld") << "SECTIONS {\n"
                                      "  .text : { *(.text) *(.text.*) }\n"
                                      "  .data : { *(.rodata) *(.rodata.*) *(.data) *(.data.*) }\n"
                                      "  .bss : { *(.bss) *(.bss.*) *(COMMON) }\n"
                                      "  /DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) }\n"
                                      "}\n";
    const std::string src = std::string(VEL_SOURCE_DIR) + "/tests/m68k_programs/c/";
    const bool st = machine == CMachine::st;
    const std::string as = "m68k-linux-gnu-as -m68000 --register-prefix-optional --noexecstack ";
    std::string cmd = "cd '" + dir.string() + "' && " + as + "-o start.o '" + src +
                      (st ? "st_start.s" : "amiga_start.s") +
                      "' && m68k-linux-gnu-gcc -m68000 -Os -std=c99 -Wall -Wextra -Werror -ffreestanding -fno-builtin"
                      " -nostdlib -fno-pic -fno-common -fno-asynchronous-unwind-tables -fno-unwind-tables -I. -I'" +
                      src + "' " + (st ? "-DVEL_MACHINE_ST" : "-DVEL_MACHINE_AMIGA") +
                      (options.big_table ? " -DVEL_BIG_TABLE" : "") + " -c -o program.o '" + src + "program.c'";
    if (options.with_libgcc)
        cmd += " && m68k-linux-gnu-ld -r -T join.ld -o joined.o start.o program.o \"$(m68k-linux-gnu-gcc -m68000 "
               "-print-libgcc-file-name)\"";
    else
        cmd += " && " + as + "-o arith.o '" + src + "arith.s' && m68k-linux-gnu-ld -r -T join.ld -o joined.o start.o "
               "program.o arith.o";
    // Nothing may stay undefined: there is no library behind it.
    cmd += " && test -z \"$(m68k-linux-gnu-nm -u joined.o)\" || { m68k-linux-gnu-nm -u joined.o; false; }";
    // The braces put the whole chain under one redirection, so the messages of each step reach the
    // log. A failed compile also falls into the || branch, but that branch ends in false, so the
    // status stays nonzero.
    const bool ok = std::system(("{ " + cmd + "; } > '" + dir.string() + "/log' 2>&1").c_str()) == 0;
    // One stream serves both outcomes: the object after a success, the log to be quoted in error
    // after a failure.
    std::ifstream f(dir / (ok ? "joined.o" : "log"), std::ios::binary);
    Bytes out(std::istreambuf_iterator<char>(f), {});
    if (ok) return out;
    if (error) *error = "building the C program failed:\n" + std::string(out.begin(), out.end());
    return {};
}

Bytes build_st_c_program(const CProgramOptions& options, std::string* error) {
    const Bytes object = build_c_object(CMachine::st, options, error);
    // Skips the link when the object is empty, so error keeps the compiler's messages.
    return object.empty() ? Bytes{} : link_st_program(object, false, error);
}

Bytes build_amiga_c_program(const CProgramOptions& options, std::string* error) {
    const Bytes object = build_c_object(CMachine::amiga, options, error);
    return object.empty() ? Bytes{} : link_amiga_program(object, error);
}

}  // namespace vel::test
