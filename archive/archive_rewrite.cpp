/*
 * Builds the new archive in a temporary and swaps it in for the old one. start copies the prefix,
 * a first copy of the directory and the planned pieces, then makes the new file the archive's
 * stream, so that what the caller writes next lands behind the data. finish overwrites that first
 * directory with the final one, adds the trailer and commits the temporary. Until then active_
 * marks a temporary that abandon, also run by the destructor, has to discard.
 */
#include "archive/archive_rewrite.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "archive/archive_format.hpp"
#include "io/fatal.hpp"
#include "io/host_names.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

namespace {

constexpr std::uint32_t kCopyBuffer = 1u << 20;

// Copies length bytes of the old archive from the position to the new one.
void copy_old(Stream& from, const std::string& name, std::uint64_t position, std::uint64_t length, Stream& to,
              std::uint8_t* buffer) {
    from.seek(static_cast<std::int64_t>(position), SeekFrom::start);
    while (length != 0) {
        // A piece never exceeds the 1 MiB buffer, so narrowing it to 32 bits loses nothing: 2.5
        // MiB goes in reads of 1, 1 and 0.5 MiB.
        std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kCopyBuffer));
        if (from.read(buffer, piece) != piece) fatal_error(ERR_CANT_READ, name);
        write_block(buffer, piece, to);
        length -= piece;
    }
}

}  // namespace

unsigned new_file_mode() {
    // The mask can be read only by setting one, so it is 022 for a moment; a mask of 027 gives
    // 0640.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

void give_final_attributes(const TempFile& temp, const std::string& host_replaced, unsigned new_mode) {
    struct stat st {};
    if (::stat(host_replaced.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        host_copy_attributes(host_replaced, temp.path, false);
        return;
    }
    ::fchmod(temp.fd, static_cast<mode_t>(new_mode));
}

void give_final_attributes(const TempFile& temp, const std::string& host_replaced) {
    give_final_attributes(temp, host_replaced, new_file_mode());
}

std::string archive_host_path(HostNames& names, const std::string& archive_name) {
    std::string host = names.resolve(archive_name);
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(host, ec))) {
        std::filesystem::path real = std::filesystem::canonical(host, ec);
        if (!ec) return real.string();
    }
    return host;
}

ArchiveRewrite::~ArchiveRewrite() {
    if (active_) abandon();
}

void ArchiveRewrite::start(ArchiveState& a) {
    archive_ = &a;
    archive_host_ = archive_host_path(names_, a.name);
    old_ = a.stream;
    if (!make_private_temp(temps_, names_, host_dir_of(archive_host_), kRewriteName, temp_))
        fatal_error(ERR_CANT_OPEN, host_dir_of(archive_host_) + kRewriteName);
    temp_host_ = temp_.path;
    give_final_attributes(temp_, archive_host_);
    new_ = StreamPtr(FileStream::on_temp(temp_, a.name));
    active_ = true;
    a.stream = new_;

    Block<std::uint8_t> buffer = checked_alloc(kCopyBuffer);
    // old_ may be null only when there is neither a prefix nor a piece to copy.
    if (a.archive_start != 0) copy_old(*old_, a.name, 0, a.archive_start, *new_, buffer.get());
    std::vector<std::uint8_t> image = directory_image(a);
    write_block(image.data(), static_cast<std::uint32_t>(image.size()), *new_);
    for (const Piece& p : a.pieces) copy_old(*old_, a.name, p.start, p.length, *new_, buffer.get());
    release(buffer);
}

void ArchiveRewrite::finish(ArchiveState& a) {
    if (!active_) start(a);
    Stream& s = *new_;
    // Taken before the seek back, so that the trailer goes behind everything appended since start:
    // a lone 12-byte directory at 0 puts it at 12, 16 bytes in all.
    std::uint32_t end = file_length(s);
    s.seek(a.archive_start, SeekFrom::start);
    std::vector<std::uint8_t> image = directory_image(a);
    write_block(image.data(), static_cast<std::uint32_t>(image.size()), s);
    s.seek(end, SeekFrom::start);
    write_long_be(a.archive_start, s);
    // An error that shows only on closing must stop the run here, while the old archive still has
    // its name.
    if (!s.close()) fatal_error(ERR_CANT_WRITE, a.name);
    if (old_) old_->close();
    old_.reset();
    a.stream.reset();
    new_.reset();
    if (!commit_private_temp(names_, temp_, archive_host_)) {
        discard_private_temp(names_, temp_);
        active_ = false;
        fatal_error(ERR_CANT_RENAME, temp_host_);
    }
    active_ = false;
}

void ArchiveRewrite::abandon() noexcept {
    if (!active_) return;
    active_ = false;
    if (archive_ && archive_->stream == new_) archive_->stream = old_;
    if (new_) new_->close();
    new_.reset();
    discard_private_temp(names_, temp_);
}

}  // namespace vel
