// download and verify: the two exchanges with the release site that carry
// the archive and its checksum list.
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>

#include "base/console.h"
#include "base/file.h"
#include "base/text.h"
#include "http/http.h"
#include "update/update.h"

namespace vonra::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only the start of the list is read: a release lists a handful of files,
// and a wrong or hostile server must not make us hold much.
constexpr std::size_t kChecksumListLimit = 65536;

// Internal signals that end an exchange early; never returned.
const ErrorKind kNotOK{"status not 200"};
const ErrorKind kEnoughRead{"enough read"};

std::error_code lastErrno() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// The file name an address ends in.
std::string lastElement(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Gives up on an exchange when nothing has arrived for `limit`: neither an
// answer's head nor a byte of its body. The client polls Stalled about once
// a second.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  void Touch() { last_ = Clock::now(); }
  bool Stalled() {
    if (Clock::now() - last_ >= limit_) stalled_ = true;
    return stalled_;
  }
  bool Fired() const { return stalled_; }
  Error Failure(std::string_view url) const {
    return Error::Wrapping(fmt::format("download {}: nothing arrived for {} \u2014 giving up", url,
                                       FormatDuration(limit_)),
                           Error(kStalled));
  }

 private:
  const std::chrono::milliseconds limit_;
  Clock::time_point last_ = Clock::now();
  bool stalled_ = false;
};

std::string humanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                   : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

// The line on standard error that shows a download going on: bytes so far,
// the share of the whole when its length is known, and the rate. Redrawn in
// place a few times a second; ended with a line break when done.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  void Begin(std::uint64_t total) {
    total_ = total;
    start_ = Clock::now();
  }
  void Add(std::size_t n) {
    done_ += n;
    if (enabled_ && Clock::now() - drawn_at_ >= std::chrono::milliseconds(200)) draw();
  }
  // Shows the final figures and ends the line (when anything was shown).
  void End() {
    if (!enabled_ || start_ == Clock::time_point{}) return;
    draw();
    Errf("\n");
  }

 private:
  void draw() {
    drawn_at_ = Clock::now();
    const double seconds = std::chrono::duration<double>(drawn_at_ - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    std::string line = "  " + humanBytes(static_cast<double>(done_));
    if (total_ > 0) {
      line += fmt::format(" of {} ({}%)", humanBytes(static_cast<double>(total_)),
                          done_ >= total_ ? 100 : done_ * 100 / total_);
    }
    line += fmt::format("  {}/s", humanBytes(rate));
    // Blanks over what a longer earlier line left.
    const std::size_t width = line.size();
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = width;
    Errf("\r{}", line);
  }

  const bool enabled_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  Clock::time_point start_{};
  Clock::time_point drawn_at_{};
  std::size_t width_ = 0;
};

std::uint64_t contentLength(const http::Headers& headers) {
  std::string_view text = HeaderValue(headers, "Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// The SHA-256 of a file, read as a stream, in lower-case hex.
Result<std::string> fileSHA256(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(PathError("open", path, lastErrno()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error("sha256: cannot start a digest"));
  }
  std::string buffer(std::size_t{64} * 1024, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  }
  if (in.bad()) return Fail(PathError("read", path, lastErrno()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

Result<fs::path> download(const std::string& url, const fs::path& folder,
                          const TransferOptions& options) {
  auto request = http::NewRequest("GET", url);
  if (!request) return Fail(Wrap("download " + url, request.error()));
  StallWatch watch(options.stall_limit);
  request->stop_if = [&watch] { return watch.Stalled(); };

  const fs::path target = folder / lastElement(url);
  std::ofstream file;
  ProgressLine progress(options.progress);
  bool answered = false;
  int status = 0;
  std::optional<Error> file_error;  // ours, returned unchanged

  // The platform's default client: no time-out of its own (the stall watch
  // stands in), redirects followed, the environment's proxy.
  http::Client client;
  auto exchanged = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        watch.Touch();
        answered = true;
        status = head.status;
        if (status != 200) return Fail(Error(kNotOK));
        errno = 0;
        file.open(target, std::ios::binary | std::ios::trunc);
        if (!file) {
          file_error = PathError("open", target, lastErrno());
          return Fail(*file_error);
        }
        progress.Begin(contentLength(head.headers));
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        watch.Touch();
        errno = 0;
        file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!file) {
          file_error = PathError("write", target, lastErrno());
          return Fail(*file_error);
        }
        progress.Add(chunk.size());
        return Ok();
      });
  progress.End();
  errno = 0;
  file.close();
  if (!exchanged) {
    if (file_error) return Fail(*file_error);
    if (exchanged.error().Is(kNotOK)) return Fail(Errorf("download {}: HTTP {}", url, status));
    if (watch.Fired()) return Fail(watch.Failure(url));
    if (!answered) return Fail(Wrap("download " + url, exchanged.error()));
    return Fail(exchanged.error());
  }
  // What the system could not write until the end is as bad as a failed
  // write: the archive would be short.
  if (file.fail()) return Fail(PathError("write", target, lastErrno()));
  return target;
}

Result<void> verify(const fs::path& archive, const std::string& list_url,
                    const TransferOptions& options) {
  const Error unavailable("could not fetch checksums for this release \u2014 not installing");
  auto request = http::NewRequest("GET", list_url);
  if (!request) return Fail(unavailable);
  StallWatch watch(options.stall_limit);
  request->stop_if = [&watch] { return watch.Stalled(); };

  bool answered = false;
  std::string list;
  http::Client client;
  auto exchanged = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        watch.Touch();
        answered = true;
        if (head.status != 200) return Fail(Error(kNotOK));
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        watch.Touch();
        list.append(chunk.substr(0, kChecksumListLimit - list.size()));
        if (list.size() == kChecksumListLimit) return Fail(Error(kEnoughRead));
        return Ok();
      });
  if (!exchanged && !exchanged.error().Is(kEnoughRead)) {
    // Without the list there is nothing to check against; why it is missing
    // does not change that.
    if (!answered || exchanged.error().Is(kNotOK)) return Fail(unavailable);
    if (watch.Fired()) return Fail(watch.Failure(list_url));
    return Fail(exchanged.error());
  }

  auto digest = fileSHA256(archive);
  if (!digest) return Fail(digest.error());
  const std::string name = archive.filename().string();

  // The first line that names the archive decides; later ones are not read.
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const auto fields = Fields(line);
    if (fields.size() != 2 || fields[1] != name) continue;
    if (fields[0] == *digest) return Ok();
    return Fail(Errorf("checksum mismatch for {} \u2014 refusing to install", name));
  }
  return Fail(Errorf("{} is not listed in the release checksums \u2014 refusing to install", name));
}

}  // namespace vonra::update
