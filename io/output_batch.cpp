#include "io/output_batch.hpp"

#include <unistd.h>

#include <algorithm>

#include "io/host_names.hpp"

namespace vel {

OutputBatch::OutputBatch(OutputBatch&& other) noexcept
    : pending_(std::move(other.pending_)), keys_(std::move(other.keys_)), bytes_(other.bytes_), older_(other.older_) {
    other.pending_.clear();
    other.keys_.clear();
    other.bytes_ = 0;
    other.older_ = 0;
}

OutputBatch& OutputBatch::operator=(OutputBatch&& other) noexcept {
    if (this != &other) {
        close_all();
        pending_ = std::move(other.pending_);
        keys_ = std::move(other.keys_);
        bytes_ = other.bytes_;
        older_ = other.older_;
        other.pending_.clear();
        other.keys_.clear();
        other.bytes_ = 0;
        other.older_ = 0;
    }
    return *this;
}

// A batch that is never committed changes no name: its temporaries stay
// registered for the run's clean-up.
OutputBatch::~OutputBatch() { close_all(); }

void OutputBatch::close_all() noexcept {
    for (Pending& p : pending_)
        if (p.sync_fd >= 0) ::close(p.sync_fd);
    pending_.clear();
    keys_.clear();
    bytes_ = 0;
    older_ = 0;
}

bool OutputBatch::add(TempFile& temp, int fd, const std::string& host_final, const std::string& remove_after,
                      const std::string& program_path, bool replaces, std::uint64_t bytes, std::string key,
                      std::uint64_t device) {
    Pending p;
    p.temp = std::move(temp);
    temp = TempFile{};
    p.host_final = host_final;
    p.remove_after = remove_after;
    p.program_path = program_path;
    p.device = device;
    // Only a file that replaces another has to wait for the disk; its
    // writing starts now, so that the wait at the end finds little to do.
    if (replaces && fd >= 0) {
        p.sync_fd = fd;
        host_start_writeback(fd);
    } else if (fd >= 0) {
        ::close(fd);
    }
    p.key = key;
    pending_.push_back(std::move(p));
    keys_.insert(std::lower_bound(keys_.begin(), keys_.end(), key), std::move(key));
    bytes_ += bytes;
    return pending_.size() - older_ < kMaxFiles && bytes_ < kMaxBytes;
}

bool OutputBatch::holds(const std::string& key) const {
    return std::binary_search(keys_.begin(), keys_.end(), key);
}

bool OutputBatch::commit(HostNames& names, std::string& failed_path) {
    return commit_first(names, pending_.size(), failed_path);
}

bool OutputBatch::commit_older(HostNames& names, std::string& failed_path) {
    const std::size_t newest = pending_.size() - older_;
    bool ok = commit_first(names, older_, failed_path);
    older_ = ok ? newest : 0;
    bytes_ = 0;
    return ok;
}

bool OutputBatch::commit_first(HostNames& names, std::size_t count, std::string& failed_path) {
    std::vector<Pending> batch(std::make_move_iterator(pending_.begin()),
                               std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(count)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    keys_.clear();
    for (const Pending& p : pending_) keys_.push_back(p.key);
    std::sort(keys_.begin(), keys_.end());
    older_ = 0;
    if (pending_.empty()) bytes_ = 0;
    // Every wait first, then every rename: a failure of the disk renames
    // nothing of the batch.
    bool synced = wait_for_disk(batch, failed_path);
    // After a failure the outputs still pending are given up too: the run
    // ends, and its clean-up removes their temporaries.
    if (!synced) {
        close_all();
        return false;
    }
    for (Pending& p : batch) {
        if (!commit_synced_private_temp(names, p.temp, p.host_final)) {
            failed_path = p.program_path;
            close_all();
            return false;
        }
        if (!p.remove_after.empty()) names.remove(p.remove_after);
    }
    return true;
}

bool OutputBatch::wait_for_disk(std::vector<Pending>& batch, std::string& failed_path) {
    bool synced = true;
    auto wait_each = [&](Pending& p) {
        if (!host_finish_writeback(p.sync_fd) && synced) {
            synced = false;
            failed_path = p.program_path;
        }
        p.sync_fd = -1;
    };
    std::size_t waiting = 0;
    for (const Pending& p : batch) waiting += p.sync_fd >= 0 ? 1 : 0;
    if (waiting <= kFewForEach) {
        for (Pending& p : batch)
            if (p.sync_fd >= 0) wait_each(p);
        return synced;
    }
    // One file system at a time, in the order its first output came: that
    // output's descriptor was opened before any other of the batch there.
    for (std::size_t first = 0; first < batch.size(); ++first) {
        if (batch[first].sync_fd < 0) continue;
        const std::uint64_t device = batch[first].device;
        const bool whole = host_sync_file_system(batch[first].sync_fd);
        for (std::size_t i = first; i < batch.size(); ++i) {
            Pending& p = batch[i];
            if (p.sync_fd < 0 || p.device != device) continue;
            if (whole) {
                ::close(p.sync_fd);
                p.sync_fd = -1;
            } else {
                wait_each(p);
            }
        }
    }
    return synced;
}

}  // namespace vel
