/*
 * Makes the report page of one packed file and writes it beside that file. The model is built from
 * the job's bytes and trace, the stub is filled in, and the whole page is rendered in memory
 * before the file is opened. Method, type and options come from the process-wide settings, so the
 * call must come while these still describe the packed file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/codec_settings.hpp"
#include "cli/run_settings.hpp"
#include "cli/size_report.hpp"

namespace vel {

namespace {

// The method and options of the run, as a user would type them.
std::string run_options() {
    std::string o = "-m" + std::to_string(settings.method);
    // The page tells that a key was used, not its value.
    if (settings.key != 0) o += " -k (key)";
    if (settings.self_verify) o += " -v";
    if (settings.force_pack) o += " -s";
    if (settings.best) o += " -b";
    if (settings.exec_offset != 0) o += " -e" + std::to_string(settings.exec_offset);
    if (settings.size_report == 2) o += " -zc";
    else o += " -z";
    return o;
}

bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left != 0) {
        // A write may take only part of the text; the loop goes on from there.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool write_size_report(const SizeReportJob& job, const std::string& shown_name, const std::string& packed_host_path,
                       std::uint32_t packed_size) {
    PackParams params = pack_params(settings);
    // The report's packings must not fill the run's trace or move its progress display.
    params.trace = nullptr;
    params.progress = nullptr;
    SizeReport report = build_size_report(shown_name, settings.file_type, job.original, job.trace, packed_size,
                                                params, run_options(), settings.size_report == 2);
    // The stub that the type's packer put in front, as the stub library holds it.
    if (settings.file_type != TYPE_DATA && settings.file_type != TYPE_LYNX && !job.stub_name.empty()) {
        report.stub_name = job.stub_name;
        report.stub_bytes = job.stub_bytes;
    }
    const std::string page = size_report_page(report);
    const std::string path = size_report_path(packed_host_path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, page);
    // close comes first in the test, so the descriptor is released even after a failed write.
    return ::close(fd) == 0 && ok;
}

}  // namespace vel
