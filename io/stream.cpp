/*
 * Moves bytes through a window of three pointers: cur_ is the position, rend_ ends what can be
 * read and wend_ what can be written. Bytes put in the window move only cur_, so the length or the
 * valid count lags until sync_length or sync_valid catches it up, which has to happen before the
 * cursor goes back. underflow and overflow serve the accesses the window cannot. MemoryStream lays
 * the window over its whole vector; FileStream lays it over one buffer that flush writes back and
 * restart_at moves to another offset. After a failed write failed_ stays set, and flush and close
 * report it.
 */
#include "io/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/host_fs.hpp"
#include "io/private_temp.hpp"

namespace vel {

// ---- Stream: block transfers byte by byte through the window ----------------

std::size_t Stream::read(void* buf, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    while (done < count) {
        int c = get();
        if (c < 0) break;
        out[done++] = static_cast<std::uint8_t>(c);
    }
    return done;
}

std::size_t Stream::write(const void* buf, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buf);
    std::size_t done = 0;
    // When the window is full, one byte goes through put(); once that has made room, the next turn
    // copies a whole stretch again. A refused byte ends the loop with a short count.
    while (done < count) {
        // Whole stretches into the window, as put() would place them byte by byte.
        std::size_t room = static_cast<std::size_t>(wend_ - cur_);
        if (room != 0) {
            std::size_t n = std::min(room, count - done);
            std::memcpy(cur_, in + done, n);
            cur_ += n;
            dirty_ = true;
            done += n;
        } else if (put(in[done])) {
            ++done;
        } else {
            break;
        }
    }
    return done;
}

// ---- MemoryStream ------------------------------------------------------------
// The window covers the whole vector: reads end at the logical length, writes
// may run on to the vector's size, and the length catches up with the cursor
// whenever it is needed.

MemoryStream::MemoryStream(std::vector<std::uint8_t> initial) : data_(std::move(initial)) {
    len_ = data_.size();
    reset_window(0);
}

// With a length of 10, two bytes put at the end leave the cursor at 12 and len_ at 10; this raises
// len_ to 12.
void MemoryStream::sync_length() {
    if (!data_.empty()) {
        std::size_t pos = static_cast<std::size_t>(cur_ - data_.data());
        len_ = std::max(len_, pos);
    }
}

void MemoryStream::reset_window(std::size_t pos) {
    std::uint8_t* base = data_.data();
    if (data_.empty()) {
        // No storage yet: every access goes to the slow path.
        static std::uint8_t none;
        cur_ = rend_ = wend_ = &none;
        // Without storage cur_ cannot express a position, so it is kept here for tell().
        pos_when_empty_ = pos;
        return;
    }
    cur_ = base + pos;
    rend_ = base + std::max(len_, pos);
    // With length 10, storage 4096, write_limit_ 1000 and pos 4, the window gives 6 bytes to read
    // and 996 to write.
    std::size_t limit = std::min(data_.size(), std::max(write_limit_, pos));
    wend_ = base + std::max(limit, pos);
    if (pos > len_) rend_ = cur_;
}

bool MemoryStream::reserve(std::size_t needed) {
    if (needed <= data_.size()) return true;
    // The position is taken as a number because the resize may move the storage and leave the
    // window's pointers dangling; reset_window then builds them anew.
    std::size_t pos = tell();
    // Doubling keeps repeated small writes from copying the data each time: a need of 1 gives 4096
    // bytes, a need of 4097 then gives 8192.
    std::size_t grown = std::max<std::size_t>(needed, std::max<std::size_t>(4096, data_.size() * 2));
    try {
        data_.resize(grown);
    } catch (const std::bad_alloc&) {
        return false;
    }
    reset_window(pos);
    return true;
}

int MemoryStream::underflow() {
    sync_length();
    std::size_t pos = tell();
    if (pos < len_) {
        reset_window(pos);
        return *cur_++;
    }
    return -1;
}

bool MemoryStream::overflow(std::uint8_t b) {
    sync_length();
    std::size_t pos = tell();
    if (pos >= write_limit_) {
        failed_ = true;
        return false;
    }
    if (!reserve(pos + 1)) {
        failed_ = true;
        return false;
    }
    if (pos > len_) std::fill(data_.begin() + len_, data_.begin() + pos, 0);
    reset_window(pos);
    *cur_++ = b;
    dirty_ = true;
    len_ = std::max(len_, pos + 1);
    return true;
}

std::size_t MemoryStream::read(void* buf, std::size_t count) {
    if (count == 0) return 0;
    sync_length();
    std::size_t pos = tell();
    std::size_t n = pos < len_ ? std::min(count, len_ - pos) : 0;
    if (n) std::memcpy(buf, data_.data() + pos, n);
    reset_window(pos + n);
    return n;
}

std::size_t MemoryStream::write(const void* buf, std::size_t count) {
    if (count == 0) return 0;
    sync_length();
    std::size_t pos = tell();
    // A write that meets the limit is cut, not refused: with write_limit_ 100 and the cursor at
    // 90, 20 bytes store 10, return 10 and set failed_.
    std::size_t n = pos < write_limit_ ? std::min(count, write_limit_ - pos) : 0;
    if (n && !reserve(pos + n)) n = 0;
    if (n) {
        if (pos > len_) std::fill(data_.begin() + len_, data_.begin() + pos, 0);
        std::memcpy(data_.data() + pos, buf, n);
        len_ = std::max(len_, pos + n);
        dirty_ = true;
    }
    reset_window(pos + n);
    if (n < count) failed_ = true;
    return n;
}

void MemoryStream::seek(std::int64_t offset, SeekFrom from) {
    // The length must be taken before the cursor moves; after a seek back, bytes just put at the
    // end would no longer count.
    sync_length();
    std::int64_t base = from == SeekFrom::start     ? 0
                        : from == SeekFrom::current ? static_cast<std::int64_t>(tell())
                                                    : static_cast<std::int64_t>(len_);
    std::int64_t target = std::max<std::int64_t>(0, base + offset);
    reset_window(static_cast<std::size_t>(target));
}

std::uint64_t MemoryStream::tell() {
    if (data_.empty()) return pos_when_empty_;
    return static_cast<std::uint64_t>(cur_ - data_.data());
}

std::uint64_t MemoryStream::size() {
    sync_length();
    return len_;
}

bool MemoryStream::truncate(std::uint64_t length) {
    sync_length();
    // Only shortens: a length of 50 on 20 bytes leaves 20. The cursor lands at the resulting end
    // in either case, and the storage is kept.
    if (length < len_) len_ = static_cast<std::size_t>(length);
    reset_window(static_cast<std::size_t>(std::min<std::uint64_t>(length, len_)));
    return true;
}

std::vector<std::uint8_t> MemoryStream::contents() {
    // The vector is usually larger than the contents, so the copy stops at len_ and leaves out the
    // spare room.
    sync_length();
    return std::vector<std::uint8_t>(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(len_));
}

// ---- FileStream --------------------------------------------------------------
// The buffer mirrors the file from offset base_ for valid_ bytes; bytes put
// into it are written back as a whole when it is flushed.

std::unique_ptr<FileStream> FileStream::open(const std::string& host_path, const char* mode, std::string name) {
    std::string m(mode);
    int flags;
    bool writable;
    if (m == "rb") {
        flags = O_RDONLY;
        writable = false;
    } else if (m == "r+b") {
        flags = O_RDWR;
        writable = true;
    } else if (m == "w+b") {
        flags = O_RDWR | O_CREAT | O_TRUNC;
        writable = true;
    } else {
        return nullptr;
    }
    int fd;
    do {
        fd = ::open(host_path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    // A directory can be opened for reading without an error, so it has to be turned away here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto fs = std::unique_ptr<FileStream>(new FileStream(fd, writable));
    fs->known_size_ = static_cast<std::uint64_t>(st.st_size);
    fs->set_name(name.empty() ? host_path : std::move(name));
    return fs;
}

std::unique_ptr<FileStream> FileStream::on_temp(TempFile& temp, std::string name) {
    if (temp.fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(temp.fd, &st) != 0) return nullptr;
    auto fs = std::unique_ptr<FileStream>(new FileStream(temp.fd, true));
    // The stream owns the descriptor from here on; clearing it keeps a later commit or discard of
    // the temporary from closing it a second time. The temporary stays registered.
    temp.fd = -1;
    fs->known_size_ = static_cast<std::uint64_t>(st.st_size);
    fs->set_name(name.empty() ? temp.path : std::move(name));
    return fs;
}

std::unique_ptr<FileStream> FileStream::on_new_temp(TempFile& temp, std::string name) {
    if (temp.fd < 0) return nullptr;
    auto fs = std::unique_ptr<FileStream>(new FileStream(temp.fd, true));
    temp.fd = -1;
    // A new temporary is empty, so the fstat that on_temp makes is spared; the caller must not
    // have written to it.
    fs->known_size_ = 0;
    fs->set_name(name.empty() ? temp.path : std::move(name));
    return fs;
}

std::unique_ptr<FileStream> FileStream::on_source(int fd, std::uint64_t size, std::string name) {
    if (fd < 0) return nullptr;
    auto fs = std::unique_ptr<FileStream>(new FileStream(fd, false));
    // The caller's size is taken as it is, without a look at the file; size() builds on it.
    fs->known_size_ = size;
    fs->set_name(std::move(name));
    return fs;
}

FileStream::FileStream(int fd, bool writable)
    : fd_(fd), writable_(writable), buf_(new std::uint8_t[kBufferSize]) {
    // Nothing is readable yet, so the first read goes to underflow. A read-only stream gets no
    // write room at all, which sends each put to overflow, where it is refused.
    cur_ = rend_ = buf_.get();
    wend_ = writable_ ? buf_.get() + kBufferSize : buf_.get();
}

// The result of this close is lost; a caller who must know that the last bytes were written calls
// close() first.
FileStream::~FileStream() { close(); }

void FileStream::sync_valid() {
    std::size_t pos = static_cast<std::size_t>(cur_ - buf_.get());
    if (pos > valid_) {
        valid_ = pos;
        rend_ = buf_.get() + valid_;
    }
}

bool FileStream::flush() {
    if (fd_ < 0) return !failed_;
    sync_valid();
    if (dirty_ && !failed_) {
        // The whole valid stretch is written, bytes merely read included, since dirty_ does not
        // tell which ones changed. pwrite may take only a part, so the loop goes on from done.
        std::size_t done = 0;
        while (done < valid_) {
            ssize_t n = ::pwrite(fd_, buf_.get() + done, valid_ - done, static_cast<off_t>(base_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        known_size_ = std::max<std::uint64_t>(known_size_, base_ + done);
        dirty_ = false;
        // Counts from the end of the last stretch handed over, so that host_start_writeback gets
        // pieces of at least kWritebackStep bytes and not one call for each flush.
        if (!failed_ && base_ + done >= written_back_ + kWritebackStep) {
            host_start_writeback(fd_, written_back_, base_ + done - written_back_);
            written_back_ = base_ + done;
        }
    }
    if (failed_) wend_ = cur_;  // no more writes after a failure
    return !failed_;
}

void FileStream::restart_at(std::uint64_t pos) {
    // The flush comes first because it still needs the old base_ and valid_ to put the bytes in
    // their place.
    flush();
    base_ = pos;
    valid_ = 0;
    // The readable part is empty, so the next read fetches from the new offset, while puts can
    // fill the buffer at once without reading the file.
    cur_ = rend_ = buf_.get();
    wend_ = (writable_ && !failed_) ? buf_.get() + kBufferSize : buf_.get();
}

int FileStream::underflow() {
    if (fd_ < 0) return -1;
    sync_valid();
    std::size_t pos = static_cast<std::size_t>(cur_ - buf_.get());
    if (pos < valid_) return *cur_++;
    // With base_ 1000 and the cursor 24 bytes in, the buffer starts again at 1024. Bytes put but
    // not yet written are flushed on the way, so the read below sees them.
    restart_at(base_ + pos);
    ssize_t n;
    do {
        n = ::pread(fd_, buf_.get(), kBufferSize, static_cast<off_t>(base_));
    } while (n < 0 && errno == EINTR);
    // End of file and a read error both give -1 and leave failed_ alone.
    if (n <= 0) return -1;
    valid_ = static_cast<std::size_t>(n);
    rend_ = buf_.get() + valid_;
    return *cur_++;
}

bool FileStream::overflow(std::uint8_t b) {
    if (fd_ < 0 || !writable_ || failed_) return false;
    sync_valid();
    restart_at(base_ + static_cast<std::size_t>(cur_ - buf_.get()));
    if (failed_) return false;
    // The room behind a fresh start holds nothing read yet: fill it from the
    // file lazily, so later reads of the bytes beyond what we put are right.
    ssize_t n;
    do {
        n = ::pread(fd_, buf_.get(), kBufferSize, static_cast<off_t>(base_));
    } while (n < 0 && errno == EINTR);
    valid_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    rend_ = buf_.get() + valid_;
    *cur_++ = b;
    dirty_ = true;
    // At the end of the file nothing was read and valid_ is 0; this raises it to 1 for the byte
    // just put.
    sync_valid();
    return true;
}

std::size_t FileStream::read(void* buf, std::size_t count) {
    if (fd_ < 0 || count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    // First what the buffer still holds, then straight from the file.
    sync_valid();
    std::size_t pos = static_cast<std::size_t>(cur_ - buf_.get());
    if (pos < valid_) {
        std::size_t n = std::min(count, valid_ - pos);
        if (n) std::memcpy(out, cur_, n);
        cur_ += n;
        done = n;
    }
    if (done == count) return done;
    // A remainder smaller than the buffer is read through it, so that small reads share one system
    // call; a larger one goes straight to the caller's memory and spares a copy.
    if (count - done < kBufferSize) {
        while (done < count) {
            int c = underflow();
            if (c < 0) break;
            out[done++] = static_cast<std::uint8_t>(c);
            std::size_t avail = static_cast<std::size_t>(rend_ - cur_);
            std::size_t n = std::min(count - done, avail);
            if (n) std::memcpy(out + done, cur_, n);
            cur_ += n;
            done += n;
        }
        return done;
    }
    std::uint64_t at = base_ + static_cast<std::size_t>(cur_ - buf_.get());
    // Writes out pending bytes, which the direct reads below would otherwise miss in the file.
    restart_at(at);
    while (done < count) {
        ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    // With the buffer empty and the cursor at its start, base_ alone is the position, so this
    // moves the stream past what was read.
    base_ = at;
    return done;
}

std::size_t FileStream::write(const void* buf, std::size_t count) {
    if (count == 0) return 0;
    if (fd_ < 0 || !writable_ || failed_) return 0;
    const auto* in = static_cast<const std::uint8_t*>(buf);
    if (count < kBufferSize) return Stream::write(buf, count);
    std::uint64_t at = base_ + static_cast<std::size_t>(cur_ - buf_.get());
    // Earlier puts reach the file before this block, and the buffer's copy of the range about to
    // be overwritten is dropped, so it can neither be read stale nor written back over the new
    // bytes.
    restart_at(at);
    if (failed_) return 0;
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            wend_ = cur_;
            break;
        }
        done += static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    base_ = at;
    known_size_ = std::max(known_size_, at);
    return done;
}

void FileStream::seek(std::int64_t offset, SeekFrom from) {
    sync_valid();
    std::int64_t base = 0;
    if (from == SeekFrom::current) base = static_cast<std::int64_t>(tell());
    if (from == SeekFrom::end) base = static_cast<std::int64_t>(size());
    std::uint64_t target = static_cast<std::uint64_t>(std::max<std::int64_t>(0, base + offset));
    // Inside the buffer only the cursor moves, with no flush. With base_ 1000 and valid_ 200,
    // targets 1000 to 1200 stay and 1201 restarts; the end counts as inside, so appending can go
    // on.
    if (target >= base_ && target <= base_ + valid_) {
        cur_ = buf_.get() + (target - base_);
        return;
    }
    restart_at(target);
}

std::uint64_t FileStream::tell() { return base_ + static_cast<std::size_t>(cur_ - buf_.get()); }

bool FileStream::truncate(std::uint64_t length) {
    // The flush has to precede the cut, or a later write-back would put the removed bytes into the
    // file again.
    if (fd_ < 0 || !writable_ || !flush()) return false;
    if (length < size()) {
        int r;
        do {
            r = ::ftruncate(fd_, static_cast<off_t>(length));
        } while (r != 0 && errno == EINTR);
        if (r != 0) return false;
        known_size_ = length;
    }
    // The cursor ends at the new end, wherever it stood; a length beyond the size does not make
    // the file longer.
    restart_at(std::min<std::uint64_t>(length, size()));
    return true;
}

// The size taken when the file was opened, kept up to date by every write
// and cut through the stream: no system call.
std::uint64_t FileStream::size() {
    sync_valid();
    return std::max(known_size_, base_ + valid_);
}

// The caller owns the copy and must close it. It sees only what has been flushed. Both share one
// file offset, but the transfers here name their own offsets, so moving the copy's does not
// disturb this stream.
int FileStream::share_descriptor() const { return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

bool FileStream::close() {
    if (fd_ < 0) return !failed_;
    bool ok = flush();
    // Some file systems report a failed write only at the close, so its result counts too.
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    // The empty window sends later accesses to underflow and overflow, which refuse them because
    // fd_ is -1.
    cur_ = rend_ = wend_ = buf_.get();
    return ok;
}

}  // namespace vel
