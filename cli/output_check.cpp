// The proof demanded before a packed output may replace anything: unpack it
// again, as the unpack command would, and compare with the source.
#include "cli/file_drivers.hpp"
#include "cli/type_job_settings.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "codec/crc16.hpp"
#include "codec/crc_sink_stream.hpp"
#include "io/stream_helpers.hpp"
#include "cli/run_slots.hpp"
#include "targets/type_handlers.hpp"

namespace vel {

// Reads the packed output back and tells whether it stands for the source: data files are compared
// by length and CRC-16, other types by their handler's own check. Both streams return to the
// positions they had on entry, whichever way the verdict falls.
bool output_unpacks_to_source() {
    Stream& src = *slots.source_stream;
    Stream& dst = *slots.dest_stream;
    std::uint64_t src_pos = src.tell();
    std::uint64_t dst_pos = dst.tell();
    bool good;
    if (settings.file_type == TYPE_DATA) {
        std::uint32_t length = file_length(src);
        src.seek(0, SeekFrom::start);
        std::uint16_t want = crc16_region(src, length);
        // Pending writes must reach the output before it is read back from its start.
        dst.flush();
        dst.seek(0, SeekFrom::start);
        CrcSinkStream sink;
        UnpackParams params = unpack_params(settings);
        // The proof runs silently, so no second progress figure is drawn.
        params.progress = nullptr;
        UnpackResult r = unpack_block(dst, sink, params);
        good = r.status == 0 && sink.length() == length && sink.crc() == want;
    } else {
        bool is_exe = false;
        src.seek(0, SeekFrom::start);
        // The bytes "MZ" mark a DOS executable and select the handler; a shorter file is not
        // peeked at.
        if (file_length(src) >= 2) is_exe = peek_word_be(src) == 0x4D5A;
        TypeCheck check = type_handlers(settings.file_type, is_exe).check;
        // A type without a check function gives false, so its output is not accepted unproven.
        good = check && check({src, dst}, type_job(settings));
    }
    src.seek(static_cast<std::int64_t>(src_pos), SeekFrom::start);
    dst.seek(static_cast<std::int64_t>(dst_pos), SeekFrom::start);
    return good;
}

}  // namespace vel
