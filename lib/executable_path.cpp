#include "lib/executable_path.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pack_verdict.hpp"
#include "targets/stub_library.hpp"
#include "targets/stub_name.hpp"
#include "targets/type_handlers.hpp"

namespace vel::lib {

std::shared_mutex& global_path_lock() {
    static std::shared_mutex lock;
    return lock;
}

namespace {

// The process-wide records as a call found them, put back when it ends
// however it ends.
class SavedRecords {
public:
    SavedRecords()
        : settings_(settings),
          totals_(totals),
          source_(slots.source_stream),
          dest_(slots.dest_stream),
          temp1_(slots.temp1_stream),
          source_path_(slots.source_path),
          dest_path_(slots.dest_path),
          temp1_path_(slots.temp1_path),
          stub_(stub_buffer) {
        // Memory has no names: an error names no file.
        slots.source_path.clear();
        slots.dest_path.clear();
        slots.temp1_path.clear();
    }
    ~SavedRecords() {
        settings = settings_;
        totals = totals_;
        slots.source_stream = source_;
        slots.dest_stream = dest_;
        slots.temp1_stream = temp1_;
        slots.source_path = source_path_;
        slots.dest_path = dest_path_;
        slots.temp1_path = temp1_path_;
        stub_buffer = stub_;
    }
    SavedRecords(const SavedRecords&) = delete;
    SavedRecords& operator=(const SavedRecords&) = delete;

private:
    RunSettings settings_;
    Totals totals_;
    StreamPtr source_;
    StreamPtr dest_;
    StreamPtr temp1_;
    std::string source_path_;
    std::string dest_path_;
    std::string temp1_path_;
    StubBuffer stub_;
};

// The run settings the command line would give for the job: nothing drawn,
// nothing reported.
RunSettings settings_for(const Job& job, std::uint16_t command) {
    RunSettings s;
    s.command = command;
    s.file_type = job.file_type;
    s.method = static_cast<std::int16_t>(job.method);
    const PackParams limits = PackParams::for_method(job.method);
    s.window_size = limits.window_size;
    s.max_match = limits.max_match;
    s.block_size = limits.block_size;
    s.key = job.key;
    s.self_verify = job.self_verify;
    s.exec_offset = job.exec_offset;
    s.force_pack = job.force;
    s.best = job.best;
    s.stub_name = stub_name_for(job.file_type, job.method, job.key, job.self_verify);
    return s;
}

TypeHandlers handlers_for(const Job& job, Stream& source) {
    const bool is_exe = file_length(source) >= 2 && peek_word_be(source) == 0x4D5A;
    TypeHandlers h = type_handlers(job.file_type, is_exe);
    if (!h.pack || !h.unpack || !h.check) fatal_error(ERR_INTERNAL, "no packer for the file type");
    return h;
}

}  // namespace

Worked pack_executable(const Job& job, const std::vector<std::uint8_t>& input) {
    std::unique_lock lock(global_path_lock());
    SavedRecords saved;
    settings = settings_for(job, CMD_PACK);
    totals = Totals{};
    totals.unpacked_len = totals.packed_len = static_cast<std::uint32_t>(input.size());
    auto source = std::make_shared<MemoryStream>(input);
    auto dest = std::make_shared<MemoryStream>();
    slots.source_stream = source;
    slots.dest_stream = dest;
    slots.temp1_stream = std::make_shared<MemoryStream>();

    Worked w;
    if (carried_stub(*source)) {
        w.status = ST_ALREADY_PACKED;
        return w;
    }
    const TypeHandlers h = handlers_for(job, *source);
    source->seek(0, SeekFrom::start);
    const int status = h.pack();
    w.status = judged_by_size(status, input.size(), dest->size(), job.force);
    source->seek(0, SeekFrom::start);
    dest->seek(0, SeekFrom::start);
    if (output_kept(w.status) && !h.check()) w.status = ST_CANT_PACK;
    w.bytes = dest->contents();
    w.length = w.bytes.size();
    return w;
}

Worked unpack_executable(const Job& job, const std::vector<std::uint8_t>& packed, bool verify) {
    std::unique_lock lock(global_path_lock());
    SavedRecords saved;
    settings = settings_for(job, verify ? CMD_VERIFY : CMD_UNPACK);
    totals = Totals{};
    totals.packed_len = static_cast<std::uint32_t>(packed.size());
    auto source = std::make_shared<MemoryStream>(packed);
    auto dest = std::make_shared<MemoryStream>();
    slots.source_stream = source;
    slots.dest_stream = dest;
    slots.temp1_stream.reset();

    const TypeHandlers h = handlers_for(job, *source);
    source->seek(0, SeekFrom::start);
    Worked w;
    w.status = h.unpack();
    w.length = dest->size();
    if (!verify) w.bytes = dest->contents();
    return w;
}

}  // namespace vel::lib
