// Buffered binary streams over host files or over memory.
//
// Byte get and put run inline through a window onto the stream's buffer; only
// when the window is used up does a virtual call refill or flush it, so a
// byte costs no system call. A file stream and a memory stream behave alike,
// which lets the codec, the tests, the fuzzers and the benchmarks run on
// memory exactly as the commands run on files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vel {

struct TempFile;

enum class SeekFrom { start, current, end };

class Stream {
public:
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Next byte, or -1 at the end of the stream or on a read error.
    int get() {
        if (cur_ < rend_) return *cur_++;
        return underflow();
    }
    // Returns false when the byte could not be written.
    bool put(std::uint8_t b) {
        if (cur_ < wend_) {
            *cur_++ = b;
            dirty_ = true;
            return true;
        }
        return overflow(b);
    }

    // Block transfers; they return the number of bytes moved.
    virtual std::size_t read(void* buf, std::size_t count);
    virtual std::size_t write(const void* buf, std::size_t count);

    // Seeks are not checked, as with the platform's streams; a seek before
    // the start goes to the start.
    virtual void seek(std::int64_t offset, SeekFrom from) = 0;
    virtual std::uint64_t tell() = 0;
    virtual std::uint64_t size() = 0;
    // Writes out what the buffer holds; false when that failed.
    virtual bool flush() = 0;
    // Flushes and gives up the host file; false when the flush failed.
    virtual bool close() { return flush(); }
    // Cuts the stream to length bytes (nothing happens when it is shorter)
    // and leaves the position there; false when the stream cannot be cut.
    virtual bool truncate(std::uint64_t) { return false; }
    // True after a write failed; every later write fails too.
    bool failed() const { return failed_; }
    // What a failed read or write names: a file stream's path as the program
    // knows it; empty unless given for a stream on memory.
    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

protected:
    Stream() = default;
    virtual int underflow() = 0;
    virtual bool overflow(std::uint8_t b) = 0;

    std::uint8_t* cur_ = nullptr;   // current position within the buffer
    std::uint8_t* rend_ = nullptr;  // end of the bytes that may be read
    std::uint8_t* wend_ = nullptr;  // end of the room that may be written
    bool dirty_ = false;
    bool failed_ = false;
    std::string name_;
};

// A stream on a byte vector that grows as it is written.
class MemoryStream final : public Stream {
public:
    MemoryStream() { reset_window(0); }
    explicit MemoryStream(std::vector<std::uint8_t> initial);

    std::size_t read(void* buf, std::size_t count) override;
    std::size_t write(const void* buf, std::size_t count) override;
    void seek(std::int64_t offset, SeekFrom from) override;
    std::uint64_t tell() override;
    std::uint64_t size() override;
    bool flush() override { return true; }
    bool truncate(std::uint64_t length) override;

    // The stream's contents, exactly size() bytes.
    std::vector<std::uint8_t> contents();
    // Makes the next write past this size fail, to test full-disk paths.
    void set_write_limit(std::size_t limit) { write_limit_ = limit; }

private:
    int underflow() override;
    bool overflow(std::uint8_t b) override;
    void sync_length();
    void reset_window(std::size_t pos);
    bool reserve(std::size_t needed);

    std::vector<std::uint8_t> data_;  // capacity in use; bytes past len_ are spare
    std::size_t len_ = 0;
    std::size_t write_limit_ = SIZE_MAX;
    std::size_t pos_when_empty_ = 0;
};

// A stream on a host file, with a 64 KB buffer.
class FileStream final : public Stream {
public:
    // Opens in the platform's modes "rb", "r+b" or "w+b"; null on failure.
    // The stream's name is the name given, or the host path when none is.
    static std::unique_ptr<FileStream> open(const std::string& host_path, const char* mode, std::string name = {});
    // A read-write stream on a temporary's open descriptor (io/private_temp),
    // which the stream then owns: temp.fd becomes -1. Null when the
    // temporary holds no descriptor. Named as given, or by the temporary's
    // host path.
    static std::unique_ptr<FileStream> on_temp(TempFile& temp, std::string name = {});
    // The same on a temporary just made and not yet written: its exclusive
    // create made it empty, so its size is known without a look.
    static std::unique_ptr<FileStream> on_new_temp(TempFile& temp, std::string name = {});
    // A read-only stream on a descriptor opened for reading on a file of the
    // given size (io/source_check's open_source), which the stream then owns.
    static std::unique_ptr<FileStream> on_source(int fd, std::uint64_t size, std::string name);
    ~FileStream() override;

    std::size_t read(void* buf, std::size_t count) override;
    std::size_t write(const void* buf, std::size_t count) override;
    void seek(std::int64_t offset, SeekFrom from) override;
    std::uint64_t tell() override;
    std::uint64_t size() override;
    bool flush() override;
    bool close() override;
    bool truncate(std::uint64_t length) override;
    // A second descriptor of the stream's open file (the caller's to close),
    // for work on the very file the stream wrote after the stream is closed,
    // without looking its name up again; -1 when the stream is closed or
    // none can be made. The stream's close still flushes and reports.
    int share_descriptor() const;

private:
    FileStream(int fd, bool writable);
    int underflow() override;
    bool overflow(std::uint8_t b) override;
    // Makes the buffer's bytes up to the cursor count as valid.
    void sync_valid();
    // Flushes and empties the buffer, which then starts at file offset pos.
    void restart_at(std::uint64_t pos);

    static constexpr std::size_t kBufferSize = 65536;
    // An output that replaces a file is forced to the disk before it takes
    // its name. The system is asked to start writing each stretch of this
    // much as the stream passes it, so that the disk works while the run
    // goes on and a force at the end finds little left to wait for.
    static constexpr std::uint64_t kWritebackStep = std::uint64_t{4} << 20;
    std::uint64_t written_back_ = 0;  // writing started for the bytes below it
    int fd_;
    bool writable_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::uint64_t base_ = 0;   // file offset of buf_[0]
    std::size_t valid_ = 0;    // bytes of buf_ that mirror (or replace) the file
    std::uint64_t known_size_ = 0;  // file size as last seen, before this buffer
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace vel
