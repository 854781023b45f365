// download and verify: the two exchanges with the release site that carry
// the archive and its checksum list.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>

#include "base/console.h"
#include "base/file.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "http/http.h"
#include "release/signature.h"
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

// Decides when an exchange is given up: nothing has arrived for the stall
// limit (neither an answer's head nor a byte of its body), the whole of it
// has taken longer than its overall limit, or the user asked to stop. The
// client polls ShouldStop about once a second, and more often while data
// moves.
class TransferWatch {
 public:
  enum class Reason { kNone, kStalled, kTooSlow, kInterrupted };

  // Until the size is known the overall limit is that of `max_size`.
  TransferWatch(const TransferOptions& options, std::uint64_t max_size)
      : options_(options), max_size_(max_size) {
    Expect(max_size);
  }
  void Touch() { last_ = Clock::now(); }
  // The answer announced `size` bytes (a known length within the bound).
  void Expect(std::uint64_t size) {
    using Seconds = std::chrono::duration<double>;
    const double rate = static_cast<double>(std::max<std::uint64_t>(options_.min_rate, 1));
    const auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(
        Seconds(static_cast<double>(std::min(size, max_size_)) / rate));
    limit_ = std::max(options_.min_time, scaled);
  }
  bool ShouldStop() {
    if (reason_ != Reason::kNone) return true;
    const auto now = Clock::now();
    if (options_.interrupted && options_.interrupted()) {
      reason_ = Reason::kInterrupted;
    } else if (now - last_ >= options_.stall_limit) {
      reason_ = Reason::kStalled;
    } else if (now - start_ >= limit_) {
      reason_ = Reason::kTooSlow;
    }
    return reason_ != Reason::kNone;
  }
  bool Fired() const { return reason_ != Reason::kNone; }
  bool Interrupted() const { return reason_ == Reason::kInterrupted; }
  Error Failure(std::string_view url) const {
    switch (reason_) {
      case Reason::kInterrupted:
        return Error(kInterrupted, fmt::format("download {}: interrupted", url));
      case Reason::kTooSlow:
        return Error::Wrapping(fmt::format("download {}: not finished within {} \u2014 giving up",
                                           url, FormatDuration(limit_)),
                               Error(kTooSlow));
      default:
        return Error::Wrapping(fmt::format("download {}: nothing arrived for {} \u2014 giving up",
                                           url, FormatDuration(options_.stall_limit)),
                               Error(kStalled));
    }
  }

 private:
  const TransferOptions& options_;
  const std::uint64_t max_size_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
  std::chrono::milliseconds limit_{0};
  Reason reason_ = Reason::kNone;
};

Error tooLarge(std::string_view url, std::uint64_t max_size) {
  return Error::Wrapping(
      fmt::format("download {}: larger than {} \u2014 giving up", url, sizeText(max_size)),
      Error(kTooLarge));
}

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

// The length the answer announces, if it does.
std::optional<std::uint64_t> contentLength(const http::Headers& headers) {
  std::string_view text = HeaderValue(headers, "Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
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

std::string sizeText(std::uint64_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

Result<fs::path> download(const std::string& url, const fs::path& folder,
                          const TransferOptions& options) {
  auto request = http::NewRequest("GET", url);
  if (!request) return Fail(Wrap("download " + url, request.error()));
  TransferWatch watch(options, options.max_size);
  request->stop_if = [&watch] { return watch.ShouldStop(); };

  const fs::path target = folder / lastElement(url);
  std::optional<NewFile> file;
  ProgressLine progress(options.progress);
  bool answered = false;
  int status = 0;
  std::uint64_t received = 0;
  std::optional<Error> own_error;  // ours, returned unchanged

  // The platform's default client: no time-out of its own (the watch stands
  // in), redirects followed, the environment's proxy.
  http::Client client;
  auto exchanged = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        watch.Touch();
        answered = true;
        status = head.status;
        if (status != 200) return Fail(Error(kNotOK));
        const std::optional<std::uint64_t> length = contentLength(head.headers);
        // Weighed before a byte is written.
        if (length && *length > options.max_size) {
          own_error = tooLarge(url, options.max_size);
          return Fail(*own_error);
        }
        if (length) watch.Expect(*length);
        // Owner-only, created here and now: nothing planted under this
        // name is followed or overwritten.
        auto created = NewFile::Create(target, fs::perms::owner_read | fs::perms::owner_write);
        if (!created) {
          own_error = created.error();
          return Fail(*own_error);
        }
        file.emplace(std::move(*created));
        progress.Begin(length.value_or(0));
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        watch.Touch();
        if (chunk.size() > options.max_size - received) {
          own_error = tooLarge(url, options.max_size);
          return Fail(*own_error);
        }
        received += chunk.size();
        if (auto written = file->Write(chunk); !written) {
          own_error = written.error();
          return Fail(*own_error);
        }
        progress.Add(chunk.size());
        return Ok();
      });
  progress.End();
  // What the system could not write until the end is as bad as a failed
  // write: the archive would be short.
  Result<void> closed = file ? file->Close() : Ok();
  if (!exchanged) {
    if (own_error) return Fail(*own_error);
    if (exchanged.error().Is(kNotOK)) return Fail(Errorf("download {}: HTTP {}", url, status));
    if (watch.Fired()) return Fail(watch.Failure(url));
    if (!answered) return Fail(Wrap("download " + url, exchanged.error()));
    return Fail(exchanged.error());
  }
  if (!closed) return Fail(closed.error());
  return target;
}

namespace {

// A small text from the release site: at most `limit` bytes of it (the
// rest is not read). kNotOK when the site answers with another status
// than 200 (`status` says which), kNoAnswer when no answer came; the
// watch's errors as download's.
const ErrorKind kNoAnswer{"no answer"};

Result<std::string> fetchText(const std::string& url, std::size_t limit,
                              const TransferOptions& options, int& status) {
  auto request = http::NewRequest("GET", url);
  if (!request) return Fail(Error(kNoAnswer));
  TransferWatch watch(options, limit);
  request->stop_if = [&watch] { return watch.ShouldStop(); };

  bool answered = false;
  std::string text;
  http::Client client;
  auto exchanged = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        watch.Touch();
        answered = true;
        status = head.status;
        if (head.status != 200) return Fail(Error(kNotOK));
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        watch.Touch();
        text.append(chunk.substr(0, limit - text.size()));
        if (text.size() == limit) return Fail(Error(kEnoughRead));
        return Ok();
      });
  if (!exchanged && !exchanged.error().Is(kEnoughRead)) {
    // Being told to stop is no missing file.
    if (watch.Interrupted()) return Fail(watch.Failure(url));
    if (exchanged.error().Is(kNotOK)) return Fail(Error(kNotOK));
    if (!answered) return Fail(Error(kNoAnswer));
    if (watch.Fired()) return Fail(watch.Failure(url));
    return Fail(exchanged.error());
  }
  return text;
}

// The list's signature, checked against the build's keys before the list is
// believed.
Result<void> verifySignature(const std::string& list, const std::string& list_url,
                             const std::vector<release::PublicKey>& keys,
                             const TransferOptions& options) {
  int status = 0;
  // One byte past the largest file we read: a longer one is not ours.
  auto signature =
      fetchText(list_url + ".sig", release::kMaxSignatureFileSize + 1, options, status);
  if (!signature) {
    if (signature.error().Is(kNotOK) && status == 404) {
      return Fail(Error("this release's checksum list is not signed \u2014 refusing to install"));
    }
    if (signature.error().Is(kNotOK) || signature.error().Is(kNoAnswer)) {
      return Fail(
          Error("could not fetch the signature of this release's checksums \u2014 not installing"));
    }
    return Fail(signature.error());
  }
  return release::VerifyList(list, *signature, keys);
}

}  // namespace

Result<void> checkListed(std::string_view list, std::string_view name, std::string_view digest) {
  // The first line that names the archive decides; later ones are not read.
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const auto fields = Fields(line);
    if (fields.size() != 2 || fields[1] != name) continue;
    if (fields[0] == digest) return Ok();
    return Fail(Errorf("checksum mismatch for {} \u2014 refusing to install", name));
  }
  return Fail(Errorf("{} is not listed in the release checksums \u2014 refusing to install", name));
}

Result<void> verify(const fs::path& archive, const std::string& list_url,
                    const TransferOptions& options, const std::vector<release::PublicKey>& keys) {
  int status = 0;
  auto list = fetchText(list_url, kChecksumListLimit, options, status);
  if (!list) {
    // Without the list there is nothing to check against; why it is missing
    // does not change that.
    if (list.error().Is(kNotOK) || list.error().Is(kNoAnswer)) {
      return Fail(Error("could not fetch checksums for this release \u2014 not installing"));
    }
    return Fail(list.error());
  }
  // A list cut at the read limit cannot match its signature: signed lists
  // stay below it.
  if (!keys.empty()) {
    if (auto ok = verifySignature(*list, list_url, keys, options); !ok) return ok;
  }

  auto digest = fileSHA256(archive);
  if (!digest) return Fail(digest.error());
  return checkListed(*list, archive.filename().string(), *digest);
}

}  // namespace vonra::update
