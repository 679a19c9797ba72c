/*
 * Packs, unpacks or verifies coming files on worker threads while the run still takes them one by
 * one in file-set order. next() reads names ahead into a queue, decide() pushes jobs for suitable
 * files, and work() hands over the current file's result, or nothing. Results leave the pool in
 * push order, so a pushed job must be taken at its file's turn even if its result is unwanted.
 * Notices and errors met while reading ahead wait for their turn too. Without workers, next()
 * passes straight through to the file set.
 */
#include "cli/files_ahead.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cli/codec_settings.hpp"
#include "cli/run_settings.hpp"
#include "cli/type_job_settings.hpp"
#include "fileset/file_set.hpp"
#include "io/command_and_type.hpp"
#include "io/fatal.hpp"
#include "io/host_names.hpp"
#include "io/stream.hpp"
#include "io/whole_file.hpp"
#include "lib/data_path.hpp"
#include "lib/executable_path.hpp"

namespace vel {

// ---- The job ---------------------------------------------------------------------

FileJob file_job(const RunSettings& s) {
    // The job must not point at the run's trace, progress or tables, since other threads use it;
    // only a flag remembers that progress is wanted.
    FileJob job;
    job.command = s.command;
    job.file_type = s.file_type;
    job.force = s.force_pack;
    job.progress = s.progress != nullptr;
    job.pack = pack_params(s);
    job.pack.trace = nullptr;
    job.pack.progress = nullptr;
    // The proof of a data file shows no figure of its own.
    job.proof = unpack_params(s);
    job.proof.progress = nullptr;
    job.unpack = unpack_params(s);
    job.unpack.progress = nullptr;
    job.type = type_job(s);
    job.type.pack.trace = nullptr;
    job.type.pack.progress = nullptr;
    job.type.unpack.progress = nullptr;
    // The job runs on any thread: the tables come from the one it runs on.
    job.pack.workspace = nullptr;
    job.type.pack.workspace = nullptr;
    return job;
}

// Works from memory alone. The input moves into the result so that work_matches can compare it
// with the file later, and progress goes to an object in the result, so jobs running side by side
// share none.
FileWork work_on_bytes(const FileJob& job, std::vector<std::uint8_t> input, PackWorkspace* tables) {
    FileWork w;
    w.input = std::move(input);
    Progress* log = job.progress ? &w.progress : nullptr;
    const bool data = job.file_type == TYPE_DATA;
    // The job is const and shared between workers, so the progress and table pointers are set in
    // local copies.
    TypeJob type = job.type;
    type.pack.progress = log;
    type.unpack.progress = log;
    type.pack.workspace = tables;
    if (job.command == CMD_PACK) {
        if (data) {
            PackParams pack = job.pack;
            pack.progress = log;
            pack.workspace = tables;
            w.worked = lib::pack_data_with(pack, job.proof, job.force, w.input);
        } else {
            w.worked = lib::pack_executable_with(job.file_type, type, job.force, w.input);
        }
    } else {
        const bool verify = job.command == CMD_VERIFY;
        if (data) {
            UnpackParams unpack = job.unpack;
            unpack.progress = log;
            w.worked = lib::unpack_data_with(unpack, w.input, verify);
        } else {
            w.worked = lib::unpack_executable_with(job.file_type, type, w.input, verify);
        }
    }
    return w;
}

namespace {

// The whole regular file of the given length, or nothing. p and u do not
// follow a symbolic link (the run refuses it at its turn).
std::optional<std::vector<std::uint8_t>> read_whole(const std::string& host, std::uint64_t length, bool follow) {
    WholeFile whole = read_whole_file(host, length, follow);
    // A file whose size has changed since its length was taken gives no result.
    if (!whole.ok() || whole.bytes.size() != length) return std::nullopt;
    return std::move(whole.bytes);
}

}  // namespace

std::optional<FileWork> work_on_file(const FileJob& job, const std::string& host_path, std::uint64_t length,
                                     PackWorkspace* tables) {
    try {
        std::optional<std::vector<std::uint8_t>> bytes = read_whole(host_path, length, job.command == CMD_VERIFY);
        if (!bytes) return std::nullopt;
        return work_on_bytes(job, std::move(*bytes), tables);
    } catch (...) {
        // No exception leaves the job; any failure counts as no result for this file.
        return std::nullopt;
    }
}

// Compares the whole contents, because the file may have changed since the job read it. A
// differing length settles it without allocating a buffer. The stream is put back at its start
// whatever the answer.
bool work_matches(const FileWork& work, Stream& source) {
    source.seek(0, SeekFrom::start);
    const std::uint64_t length = source.size();
    bool same = length == work.input.size();
    if (same) {
        std::vector<std::uint8_t> now(static_cast<std::size_t>(length));
        same = source.read(now.data(), now.size()) == now.size() && now == work.input;
    }
    source.seek(0, SeekFrom::start);
    return same;
}

unsigned ahead_workers(const RunSettings& s, const std::vector<std::string>& file_args) {
    if (s.size_report) return 0;
    if (s.command != CMD_VERIFY && !s.target_dir.empty()) return 0;
    if (s.show_progress && s.file_type == TYPE_AMIGA) return 0;
    // The first argument is not tested; only a later one beginning with '@' turns working ahead
    // off.
    for (std::size_t i = 1; i < file_args.size(); ++i)
        if (!file_args[i].empty() && file_args[i][0] == '@') return 0;
    return worker_count(std::getenv("VEL_THREADS"), usable_processors());
}

AheadLimits ahead_limits(std::uint16_t command) {
    AheadLimits limits;
    // For commands other than packing, a file under 32768 bytes gets no job.
    if (command != CMD_PACK) limits.min_bytes = 32u << 10;
    return limits;
}

std::function<void(const std::string& host, bool worked)>& files_ahead_turn_hook() {
    static std::function<void(const std::string&, bool)> hook;
    return hook;
}

// ---- Reading ahead ------------------------------------------------------------

FilesAhead::FilesAhead(FileSet& files, HostNames& names, FileJob job, unsigned workers, PackWorkspace* run_tables,
                       AheadLimits limits)
    : files_(files),
      names_(names),
      job_(std::make_shared<const FileJob>(std::move(job))),
      workers_(workers),
      depth_(2 * static_cast<std::size_t>(workers)),
      limits_(limits),
      run_tables_(run_tables) {
    // The sink set below captures this object, so the destructor has to remove it. Without workers
    // neither of them touches the sink.
    if (workers_ == 0) return;
    files_.set_notice_sink([this](const std::string& text) {
        if (collecting_)
            collecting_->push_back(text);
        else
            print_notice(text);
    });
}

FilesAhead::~FilesAhead() {
    if (workers_ == 0) return;
    // The flags go up before the pool is destroyed, so a job that starts in between returns at
    // once.
    if (current_ && current_->cancel) *current_->cancel = true;
    for (Entry& e : ahead_)
        if (e.cancel) *e.cancel = true;
    // Queued jobs are dropped, running ones finish on bytes of their own.
    pool_.reset();
    files_.set_notice_sink({});
}

void FilesAhead::fetch_one() {
    Entry e;
    // The file set goes on from the name it yielded last, as it would have.
    if (!last_path_.empty()) names_.set_spelling_hint(last_path_, last_host_);
    collecting_ = &e.notices;
    try {
        e.named = files_.next(e.path);
        // The entry the set found, as the run would open it now.
        if (e.named) e.host = names_.resolve(e.path);
    } catch (...) {
        // Kept for next() to rethrow once the files found earlier have had their turn.
        e.error = std::current_exception();
    }
    // It points into the local entry, so it is cleared before that entry is moved into the queue.
    collecting_ = nullptr;
    if (!e.named || e.error) {
        // The end or the error is queued as an entry too, which keeps its notices in order;
        // nothing is fetched after it.
        ended_ = true;
    } else {
        last_path_ = e.path;
        last_host_ = e.host;
    }
    ahead_.push_back(std::move(e));
}

void FilesAhead::fill() {
    while (!ended_ && ahead_.size() < depth_) fetch_one();
    // Workers only for a run of several files.
    if (!pool_) {
        std::size_t named = current_ ? 1 : 0;
        for (const Entry& e : ahead_) named += e.named ? 1 : 0;
        // With 4 workers, up to 8 names wait and the pool is made for 9. Until it exists, decide()
        // leaves the entries undecided, so none loses its chance of a job.
        if (named >= 2) pool_ = std::make_unique<WorkAhead<std::optional<FileWork>>>(workers_, depth_ + 1, run_tables_);
    }
    decide();
}

// Pushes the jobs of the names read ahead, in their order (results come
// back in push order), while the bytes in flight stay within the limit.
void FilesAhead::decide() {
    if (!pool_) return;
    const bool follow = job_->command == CMD_VERIFY;
    for (Entry& e : ahead_) {
        if (e.job != JobState::undecided) continue;
        // Counts as jobless unless the tests below pass, so a later call does not examine the file
        // again.
        e.job = JobState::none;
        if (!e.named) continue;
        struct stat st {};
        // lstat describes the link itself, which is not a regular file, so pack and unpack push no
        // job for one.
        const int r = follow ? ::stat(e.host.c_str(), &st) : ::lstat(e.host.c_str(), &st);
        if (r != 0 || !S_ISREG(st.st_mode)) continue;
        const auto length = static_cast<std::uint64_t>(st.st_size);
        if (length > limits_.file_bytes || length < limits_.min_bytes) continue;
        if (in_flight_ + length > limits_.total_bytes) {
            e.job = JobState::undecided;
            // Stops instead of trying smaller files further on, since pushing one early would
            // break the match between results and names. With a limit of 100 and 70 in flight, a
            // file of 40 waits, and so does a 10 behind it.
            break;
        }
        e.job = JobState::pushed;
        e.bytes = length;
        in_flight_ += length;
        e.cancel = std::make_shared<std::atomic<bool>>(false);
        // The job holds copies and shared pointers, never the entry, which is moved and may be
        // gone while the job runs. The flag is read once, so a job already under way is not
        // interrupted.
        pool_->push([job = job_, host = e.host, length, cancel = e.cancel](PackWorkspace* tables) -> std::optional<FileWork> {
            if (*cancel) return std::nullopt;
            return work_on_file(*job, host, length, tables);
        });
    }
}

void FilesAhead::take_current() {
    if (!current_ || current_->job != JobState::pushed) return;
    // The state changes first, so a second call cannot take the next file's result.
    current_->job = JobState::taken;
    in_flight_ -= current_->bytes;
    current_->result = pool_->take();
}

void FilesAhead::drop_current() {
    if (!current_) return;
    if (current_->job == JobState::pushed) {
        // Its turn is over without it: a job not begun yet ends at once.
        *current_->cancel = true;
        take_current();
    }
    current_.reset();
}

bool FilesAhead::next(std::string& path) {
    if (workers_ == 0) return files_.next(path);
    drop_current();
    // The queued end has been used up, so further calls keep returning false.
    if (ahead_.empty() && ended_) return false;
    fill();
    // There is an entry here: any worker makes the depth at least 2, and fill() queues the end or
    // an error as well.
    Entry e = std::move(ahead_.front());
    ahead_.pop_front();
    for (const std::string& text : e.notices) print_notice(text);
    if (e.error) std::rethrow_exception(e.error);
    if (!e.named) return false;
    // Reading ahead left the hint at a later name; the run now needs the one for this file.
    names_.set_spelling_hint(e.path, e.host);
    path = e.path;
    current_ = std::move(e);
    // A file still waiting for room at its turn gets no job, and having left the queue it no
    // longer holds up those behind it.
    if (current_->job == JobState::undecided) current_->job = JobState::none;
    // Whatever memory the current job held frees room for the next ones.
    decide();
    auto& hook = files_ahead_turn_hook();
    if (hook) {
        // The hook is told whether a result exists, so the job is taken now instead of in work().
        take_current();
        hook(current_->host, current_->result.has_value());
    }
    return true;
}

std::optional<FileWork> FilesAhead::work() {
    if (!current_) return std::nullopt;
    take_current();
    std::optional<FileWork> r = std::move(current_->result);
    // A moved-from optional still counts as holding a value; the reset makes a second call return
    // nothing.
    current_->result.reset();
    return r;
}

}  // namespace vel
