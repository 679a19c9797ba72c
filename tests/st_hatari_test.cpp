// Packed ST programs on an emulated Atari ST (Hatari, which loads a program
// itself without TOS and hands its console output and Pterm code to the
// host): every stub's packed program prints and exits as its original.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/m68k_machine.hpp"
#include "tests/support/run_vel.hpp"

namespace vel::test {
namespace {

bool hatari_available() { return std::system("command -v hatari >/dev/null 2>&1") == 0; }

struct StRunResult {
    int status = -1;
    std::string out;
};

StRunResult hatari(const TempDir& dir, const std::string& program) {
    const std::string cmd = "cd '" + dir.path() + "' && mkdir -p home && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME='" +
                            dir.path() + "/home' timeout -k 5 20 hatari --tos none --sound off --fast-forward on " +
                            "--log-level error '" + dir.file(program) + "' 2>/dev/null";
    StRunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string source(const char* name) {
    std::ifstream f(std::string(VEL_SOURCE_DIR "/tests/m68k_programs/") + name);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(StHatari, EveryStubRunsLikeTheOriginal) {
    if (!hatari_available()) GTEST_SKIP() << "hatari is not installed";
    if (!m68k_tools_available()) GTEST_SKIP() << "needs m68k binutils";
    const struct {
        const char* name;
        bool absolute;
        int exit_code;
    } programs[] = {{"st_hello.s", false, 42}, {"st_absolute.s", true, 7}, {"st_tight.s", true, 7}};
    // Method, key, verify, best packing.
    const char* const variants[][4] = {{"-m1", "", "", ""},       {"-m1", "-k4660", "", ""}, {"-m1", "", "-v", ""},
                                       {"-m1", "-k4660", "-v", ""}, {"-m2", "", "", ""},     {"-m2", "-k4660", "", ""},
                                       {"-m2", "", "-v", ""},     {"-m2", "-k4660", "-v", ""}, {"-m1", "", "-v", "-b"},
                                       {"-m2", "-k4660", "", "-b"}};
    for (const auto& prog : programs) {
        std::string error;
        const Bytes prg = assemble_st_program(source(prog.name), prog.absolute, &error);
        ASSERT_FALSE(prg.empty()) << error;
        TempDir dir;
        write_file(dir.file("ORIG.PRG"), prg);
        const StRunResult original = hatari(dir, "ORIG.PRG");
        ASSERT_EQ(original.status, prog.exit_code) << prog.name << ": " << original.out;
        ASSERT_NE(original.out.find("\r\n"), std::string::npos);
        for (const auto& v : variants) {
            SCOPED_TRACE(std::string(prog.name) + " " + v[0] + " " + v[1] + " " + v[2] + " " + v[3]);
            write_file(dir.file("PACKED.PRG"), prg);
            std::vector<std::string> args = {"p", "-fs", v[0]};
            if (*v[1]) args.push_back(v[1]);
            if (*v[2]) args.push_back(v[2]);
            if (*v[3]) args.push_back(v[3]);
            args.push_back("PACKED.PRG");
            const RunResult packing = run_vel(args, dir.path());
            ASSERT_EQ(packing.exit_code, 0) << packing.out << packing.err;
            ASSERT_LT(read_file(dir.file("PACKED.PRG")).size(), prg.size());
            const StRunResult packed = hatari(dir, "PACKED.PRG");
            EXPECT_EQ(packed.status, original.status) << packed.out;
            EXPECT_EQ(packed.out, original.out);
        }
    }
}

TEST(StHatari, DamagedProgramIsNeverStarted) {
    if (!hatari_available()) GTEST_SKIP() << "hatari is not installed";
    if (!m68k_tools_available()) GTEST_SKIP() << "needs m68k binutils";
    std::string error;
    const Bytes prg = assemble_st_program(source("st_hello.s"), false, &error);
    ASSERT_FALSE(prg.empty()) << error;
    TempDir dir;
    write_file(dir.file("PACKED.PRG"), prg);
    const RunResult packing = run_vel({"p", "-fs", "-m2", "-v", "PACKED.PRG"}, dir.path());
    ASSERT_EQ(packing.exit_code, 0) << packing.out << packing.err;
    Bytes packed = read_file(dir.file("PACKED.PRG"));
    packed[packed.size() - 40] ^= 0x08;  // inside the packed stream
    write_file(dir.file("PACKED.PRG"), packed);
    const StRunResult run = hatari(dir, "PACKED.PRG");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "PACKED DATA CRC ERROR\r\n");
}

}  // namespace
}  // namespace vel::test
