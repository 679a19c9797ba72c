/*
 * Puts streams on host files into the run's slots and later closes or removes them. HostNames
 * turns a program path into a host path, while the stream keeps the program path as its name for
 * error messages. A temporary's stream takes over its descriptor, but the TempFile is still needed
 * to discard the file.
 */
#include "io/stream_slots.hpp"

#include "io/fatal.hpp"
#include "io/host_names.hpp"
#include "io/private_temp.hpp"

namespace vel {

StreamPtr try_open_stream(HostNames& names, const std::string& path, const char* mode) {
    std::string host = names.resolve(path);
    auto fs = FileStream::open(host, mode, path);
    // Mode "w+b" can create the file, so the host names are told of it; the other two modes need
    // an existing one.
    if (fs && mode[0] == 'w') names.note_created(host);
    return StreamPtr(std::move(fs));
}

StreamPtr open_stream(HostNames& names, const std::string& path, const char* mode) {
    StreamPtr s = try_open_stream(names, path, mode);
    if (!s) fatal_error(ERR_CANT_OPEN, path);
    return s;
}

void open_temp_slot(TempRegistry& temps, HostNames& names, const std::string& dir, const char* prefix, TempFile& temp, StreamPtr& slot, std::string& path) {
    // The directory of the source beside it resolves to the one in which the
    // file set found the source (of two that differ in case only).
    std::string host_dir = names.resolve_directory(dir);
    if (!make_private_temp(temps, names, host_dir, prefix, temp)) fatal_error(ERR_CANT_OPEN, dir + prefix);
    path = dir + host_name_of(temp.path);
    slot = StreamPtr(FileStream::on_temp(temp, path));
    if (!slot) {
        // Discarded before the fatal error, which does not return.
        discard_private_temp(names, temp);
        fatal_error(ERR_CANT_OPEN, path);
    }
}

void open_source_slot(StreamSlots& slots, int fd, const FileFacts& facts) {
    slots.source_stream = StreamPtr(FileStream::on_source(fd, facts.size, slots.source_path));
    slots.source_facts = facts;
    slots.source_facts_path = slots.source_path;
}

void drop_temp_slot(HostNames& names, TempFile& temp, StreamPtr& slot) {
    if (slot) slot->close();
    slot.reset();
    discard_private_temp(names, temp);
}

void close_slot(StreamPtr& slot) {
    if (!slot) return;
    // This second reference keeps the stream alive for its name after the slot is emptied.
    // Emptying it before the fatal error keeps cleanup_work_temporaries from closing the stream
    // again through this slot.
    StreamPtr s = slot;
    bool ok = s->close();
    if (!ok) {
        slot.reset();
        fatal_error(ERR_CANT_WRITE, s->name());
    }
    slot.reset();
}

void cleanup_work_temporaries(TempRegistry& temps, HostNames& names, StreamSlots& slots) {
    auto drop = [&names](StreamPtr& slot, const std::string& path) {
        if (!slot) return;
        slot->close();
        slot.reset();
        delete_file(names, path);
    };
    drop(slots.temp1_stream, slots.temp1_path);
    drop(slots.temp3_stream, slots.temp3_path);
    // Whatever else the run made and has not yet put in place.
    discard_all_private_temps(temps, names);
}

}  // namespace vel
