#include "tests/support/type_runs.hpp"

#include <memory>

#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "io/stream_slots.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/capture_stdout.hpp"

namespace vel::test {

void set_type_pack_run(std::uint16_t file_type, const std::string& stub_prefix, int method, std::uint16_t key,
                       bool verify) {
    reset_run_state();
    settings.command = CMD_PACK;
    settings.file_type = file_type;
    settings.method = static_cast<std::int16_t>(method);
    settings.key = key;
    settings.self_verify = verify;
    settings.window_size = method == 2 ? 4096 : 32768;
    settings.max_match = method == 2 ? 255 : 4096;
    settings.stub_name =
        stub_prefix + "_" + (method == 2 ? "2" : "1") + (key ? "K" : "") + (verify ? "V" : "") + ".BIN";
    extract_stub(settings.stub_name);
}

TypePacked pack_as_type(std::uint16_t file_type, const Bytes& input) {
    TypePacked p;
    reset_slots();
    auto src = std::make_shared<MemoryStream>(input);
    auto dst = std::make_shared<MemoryStream>();
    slots.source_stream = src;
    slots.dest_stream = dst;
    slots.temp1_stream = std::make_shared<MemoryStream>();
    totals.unpacked_len = totals.packed_len = static_cast<std::uint32_t>(input.size());
    const TypeHandlers h = type_handlers(file_type, false);
    p.screen = capture_stdout([&] {
        p.status = h.pack();
        p.file = dst->contents();
        if (p.status < ST_CANT_PACK) {
            src->seek(0, SeekFrom::start);
            dst->seek(0, SeekFrom::start);
            p.checked = h.check();
        }
    });
    reset_slots();
    return p;
}

Bytes unpack_as_type(std::uint16_t file_type, const Bytes& packed, int* status) {
    reset_slots();
    const auto command = settings.command;
    settings.command = CMD_UNPACK;
    auto src = std::make_shared<MemoryStream>(packed);
    auto dst = std::make_shared<MemoryStream>();
    slots.source_stream = src;
    slots.dest_stream = dst;
    totals.packed_len = static_cast<std::uint32_t>(packed.size());
    capture_stdout([&] { *status = type_handlers(file_type, false).unpack(); });
    Bytes out = dst->contents();
    reset_slots();
    settings.command = command;
    return out;
}

}  // namespace vel::test
