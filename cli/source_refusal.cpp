// Sources that p, u and v pass over with a status on their line: links,
// files with other hard links, things that are not files, unreadable files,
// and outputs the run has written already. Each counts as a failed file.
#include <algorithm>
#include <limits>

#include "cli/run_slots.hpp"
#include "cli/file_drivers.hpp"
#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "cli/run_outputs.hpp"
#include "io/output_paths.hpp"
#include "io/source_check.hpp"
#include "io/stream_slots.hpp"

namespace vel {

namespace {
int refusal_status(SourceRefusal r) {
    switch (r) {
        case SourceRefusal::symbolic_link: return ST_SYMBOLIC_LINK;
        case SourceRefusal::hard_links: return ST_HARD_LINKS;
        case SourceRefusal::not_a_file: return ST_NOT_A_FILE;
        case SourceRefusal::unreadable: return ST_CANT_READ;
        case SourceRefusal::none: break;
    }
    return ST_OK;
}
}  // namespace

bool refuse_source() {
    // What the run reads next is what it has written: the outputs waiting
    // for their names take them first when this source is one of them.
    settle_outputs();
    bool writes = settings.command != CMD_VERIFY;
    bool in_place = writes && settings.target_dir.empty();
    std::uint64_t size = 0;
    // The source is looked at by opening it: one fstat then answers for it
    // (slots.source_facts), and the stream it is read by is open already.
    int fd = -1;
    FileFacts facts;
    slots.source_facts_path.clear();
    SourceRefusal why = open_source(run_names().resolve(slots.source_path), !writes, in_place, size, fd, facts);
    if (fd >= 0) open_source_slot(slots, fd, facts);
    // The run's own outputs, met again, are passed over silently.
    if (source_is_run_output()) {
        close_slot(slots.source_stream);
        return true;
    }
    int status = refusal_status(why);
    if (status == ST_OK && writes && output_written_by_run()) status = ST_ALREADY_WRITTEN;
    if (status == ST_OK) return false;
    close_slot(slots.source_stream);
    std::uint64_t shown = std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max());
    totals.unpacked_len = totals.packed_len = static_cast<std::uint32_t>(shown);
    show_directory(slots.source_path);
    print_file_line(status, slots.source_path);
    return true;
}

}  // namespace vel
