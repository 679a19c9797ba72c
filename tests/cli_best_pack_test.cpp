// Option -b through the commands that pack: the same commands unpack and
// extract what it wrote, and it writes less than the default parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace vel::test {
namespace {

struct BestCase {
    const char* what;
    std::vector<std::string> before;   // run first, when not empty
    std::vector<std::string> pack;     // before "-b" and the file
    std::string output;                // what the packing writes
    std::vector<std::string> restore;  // gives the file back after it was removed (or packed in place)
};

TEST(BestPackCommands, PackAddAndCreateWriteLessAndReadBack) {
    const Bytes text = text_bytes(40000, 16);
    const BestCase cases[] = {
        {"pack, method 1", {}, {"p", "-m1"}, "TEXT.TXT", {"u", "TEXT.TXT"}},
        {"pack, method 2", {}, {"p", "-m2"}, "TEXT.TXT", {"u", "TEXT.TXT"}},
        {"create, method 1", {}, {"c", "ARC", "-m1"}, "ARC.QZV", {"e", "ARC"}},
        {"create, method 2", {}, {"c", "ARC", "-m2"}, "ARC.QZV", {"e", "ARC"}},
        {"add, method 1", {"c", "ARC"}, {"a", "ARC", "-m1"}, "ARC.QZV", {"x", "ARC"}},
    };
    for (const BestCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t sizes[2] = {};
        for (int best = 0; best < 2; ++best) {
            TempDir dir;
            write_file(dir.file("TEXT.TXT"), text);
            if (!c.before.empty()) {
                ASSERT_EQ(run_vel(c.before, dir.path()).exit_code, 0);
            }
            std::vector<std::string> args = c.pack;
            if (best) args.push_back("-b");
            args.push_back("TEXT.TXT");
            const RunResult packed = run_vel(args, dir.path());
            ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
            const Bytes out = read_file(dir.file(c.output));
            sizes[best] = out.size();
            ASSERT_LT(sizes[best], text.size() / 2);
            if (c.output != "TEXT.TXT") std::remove(dir.file("TEXT.TXT").c_str());
            const RunResult back = run_vel(c.restore, dir.path());
            ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
            EXPECT_TRUE(read_file(dir.file("TEXT.TXT")) == text);
        }
        EXPECT_LT(sizes[1], sizes[0]);
    }
}

}  // namespace
}  // namespace vel::test
