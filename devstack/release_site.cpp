#include "release_site.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "base/file.h"
#include "base/text.h"
#include "http1/server.h"
#include "http1/tls_conn.h"
#include "https_server.h"
#include "platform/executable.h"
#include "platform/machine.h"
#include "process/process.h"
#include "release/release.h"
#include "release/signature.h"

namespace vonra::devstack {
namespace {

namespace fs = std::filesystem;

// The file a request's path names below `dir`, or nothing for a path that
// could lead elsewhere or names no file.
std::optional<fs::path> fileFor(const fs::path& dir, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  fs::path file = dir;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (element.empty() || element == "." || element == ".." ||
        element.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      return std::nullopt;
    }
    file /= std::string(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string contentType(const fs::path& file) {
  if (file.extension() == ".zip") return "application/zip";
  if (file.extension() == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void answer(http1::Conn& conn, int status, std::string_view reason, std::string_view extra,
            std::string_view body) {
  conn.Write(fmt::format(
      "HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, extra, body.size(), body));
}

std::string lastElement(std::string_view url) {
  return std::string(url.substr(url.rfind('/') + 1));
}

Result<std::string> sha256Hex(const fs::path& file) {
  auto bytes = ReadFile(file);
  if (!bytes) return Fail(bytes.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes->data(), bytes->size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return Fail(Error("sha256 failed"));
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The version the built program reports: "vonra agent 0.3.3".
Result<std::string> programVersion(const fs::path& program) {
  process::Command command;
  command.name = program.string();
  command.args = {"version"};
  process::RunResult run = process::Run(command);
  if (!run.ok()) return Fail(Wrap(program.string() + " version", *run.error));
  constexpr std::string_view kPrefix = "vonra agent ";
  std::string_view out = run.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.remove_suffix(1);
  const std::string_view version =
      out.starts_with(kPrefix) ? out.substr(kPrefix.size()) : std::string_view();
  // The version names a folder of the site: one plain element.
  if (version.empty() || version.find_first_of(" \t\r\n/\\") != std::string_view::npos) {
    return Fail(Errorf("{} version printed {}, not \"vonra agent <version>\"", program.string(),
                       Quote(run.output)));
  }
  return std::string(version);
}

// Zips `programs` from `from` into `archive` (replaced whole: libzip writes a
// temporary file and renames it into place).
Result<void> writeZip(const fs::path& archive, const fs::path& from,
                      const std::vector<std::string>& programs) {
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  auto zipFailure = [&](zip_error_t* error) {
    Error e = Errorf("zip {}: {}", archive.string(), zip_error_strerror(error));
    return e;
  };
  if (zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error e = zipFailure(&error);
    zip_error_fini(&error);
    return Fail(e);
  }
  for (const std::string& name : programs) {
    const fs::path file = from / name;
    zip_source_t* source = zip_source_file(zip, file.c_str(), 0, -1);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      Error e = zipFailure(zip_get_error(zip));
      zip_discard(zip);
      return Fail(e);
    }
    // Unix mode 0755 for a regular file, so that unzip tools keep it
    // executable.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(0100755) << 16);
  }
  if (zip_close(zip) != 0) {
    Error e = zipFailure(zip_get_error(zip));
    zip_discard(zip);
    return Fail(e);
  }
  return Ok();
}

// The cross-built Windows programs, zipped as vonra_windows_amd64.zip.
const std::vector<std::string> kWindowsPrograms = {"vonra.exe", "vonrad.exe"};

// Whether `from` holds the Windows programs, built as `version` (their
// VERSION file says so: they cannot be run here to ask).
Result<void> checkWindowsBuild(const fs::path& from, const std::string& version) {
  std::error_code ec;
  for (const std::string& name : kWindowsPrograms) {
    if (!fs::is_regular_file(from / name, ec)) {
      return Fail(Errorf("no {} in {} (build it first: scripts/test-windows.sh --unit)", name,
                         from.string()));
    }
  }
  auto built = ReadFile(from / "VERSION");
  if (!built) {
    return Fail(Errorf("{}: no VERSION file (a build of this tree writes one)", from.string()));
  }
  if (TrimSpace(*built) != version) {
    return Fail(Errorf("the Windows build in {} is version {}, not {}: rebuild it", from.string(),
                       Quote(TrimSpace(*built)), version));
  }
  return Ok();
}

}  // namespace

struct ReleaseSite::Impl {
  fs::path dir;
  std::unique_ptr<http1::TLSServerContext> tls;
  // Set only after the server has started, while connections are already
  // being served: they never read it, only `stopping`.
  std::unique_ptr<http1::Server> server;
  std::atomic<bool> stopping{false};

  void serve(http1::Conn& conn) {
    auto request = conn.ReadRequest();
    if (!request) return;
    if (request->method != "GET" && request->method != "HEAD") {
      answer(conn, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "method not allowed\n");
      return;
    }
    const auto file = fileFor(dir, request->Path());
    std::ifstream in;
    if (file) in.open(*file, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t size = file ? fs::file_size(*file, ec) : 0;
    if (!file || !in || ec) {
      answer(conn, 404, "Not Found", "", "404 page not found\n");
      return;
    }
    if (!conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n",
                                contentType(*file), size)) ||
        request->method == "HEAD") {
      return;
    }
    // Streamed from the disk: archives are large.
    std::string buffer(std::size_t{64} * 1024, '\0');
    std::uintmax_t left = size;
    while (left > 0 && !stopping.load()) {
      in.read(buffer.data(),
              static_cast<std::streamsize>(std::min<std::uintmax_t>(left, buffer.size())));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0 || !conn.Write(std::string_view(buffer.data(), n))) return;
      left -= n;
    }
  }
};

ReleaseSite::ReleaseSite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReleaseSite::~ReleaseSite() {
  Stop();
}

Result<std::unique_ptr<ReleaseSite>> ReleaseSite::Start(ReleaseSiteOptions options) {
  auto parts = SplitListen(options.listen);
  if (!parts) return Fail(parts.error());
  const std::string& host = parts->first;
  if (host != "localhost" && host != "::1" && !host.starts_with("127.")) {
    return Fail(
        Errorf("address {}: the devstack listens on loopback addresses only", options.listen));
  }
  // A client that goes away mid-download must not end the devstack: OpenSSL
  // writes to the socket with write(2).
  ::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->dir = options.dir;
  auto tls = http1::TLSServerContext::FromPEM(options.cert_pem, options.key_pem);
  if (!tls) return Fail(tls.error());
  impl->tls = std::move(*tls);

  http1::ServerOptions server_options{.address = options.listen};
  server_options.log = [](std::string_view line) {
    fmt::print("release site: {}\n", line);
    std::fflush(stdout);
  };
  server_options.make_conn = [ctx = impl->tls->get()](int fd) -> std::unique_ptr<http1::Conn> {
    return std::make_unique<http1::TLSConn>(fd, ctx);
  };
  Impl* site = impl.get();
  auto server =
      http1::Server::Start(std::move(server_options), [site](http1::Conn& c) { site->serve(c); });
  if (!server) return Fail(Wrap("release site", server.error()));
  impl->server = std::move(*server);
  return std::unique_ptr<ReleaseSite>(new ReleaseSite(std::move(impl)));
}

std::string ReleaseSite::Address() const {
  return impl_->server->Address();
}

std::string ReleaseSite::URL() const {
  return "https://" + Address();
}

void ReleaseSite::Stop() {
  if (!impl_ || !impl_->server) return;
  impl_->stopping = true;
  impl_->server->Stop();
}

namespace {

// The Debian package to publish for `version`: options.deb itself, or the
// version's package in that folder; empty when a default folder has none.
Result<fs::path> packageFile(const PublishOptions& options, const std::string& version) {
  std::error_code ec;
  fs::path deb = options.deb;
  // The default folder is made only by building the package.
  if (options.deb_if_built && !fs::exists(deb, ec)) return fs::path();
  if (fs::is_directory(deb, ec)) {
    deb /= release::DebFile(version, platform::kArch);
    if (!fs::exists(deb, ec) && options.deb_if_built) return fs::path();
  }
  const std::string name = deb.filename().string();
  const std::string prefix = "vonra_" + version + "_";
  if (!name.starts_with(prefix) || !name.ends_with(".deb") || name.size() == prefix.size() + 4) {
    return Fail(Errorf("{} is not the Debian package of version {} (vonra_{}_<arch>.deb)",
                       deb.string(), version, version));
  }
  if (!fs::is_regular_file(deb, ec)) return Fail(Errorf("no {} (build it first)", deb.string()));
  return deb;
}

// Copies `from` to `to` whole (0644), replacing what is there.
Result<void> copyInto(const fs::path& from, const fs::path& to) {
  auto bytes = ReadFile(from);
  if (!bytes) return Fail(bytes.error());
  return WriteFileAtomic(to, *bytes, static_cast<fs::perms>(0644));
}

}  // namespace

Result<Published> Publish(const PublishOptions& options) {
  const fs::path program = options.from / platform::kProgramFile;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    return Fail(
        Errorf("no {} in {} (build it first)", platform::kProgramFile, options.from.string()));
  }
  auto version = programVersion(program);
  if (!version) return Fail(version.error());

  if (!options.windows_from.empty()) {
    if (auto ok = checkWindowsBuild(options.windows_from, *version); !ok) return Fail(ok.error());
  }

  Published published;
  published.version = *version;
  published.programs.push_back(platform::kProgramFile);
  // The background program joins the archive when this build has one.
  if (fs::is_regular_file(options.from / platform::kDaemonFile, ec)) {
    published.programs.push_back(platform::kDaemonFile);
  }

  const fs::path folder = options.releases / ("v" + *version);
  if (auto ok = MakeDirs(folder, static_cast<fs::perms>(0755)); !ok) return Fail(ok.error());
  published.archive = folder / lastElement(release::ArchiveURL(*version, ""));
  if (auto ok = writeZip(published.archive, options.from, published.programs); !ok) {
    return Fail(ok.error());
  }
  std::vector<fs::path> archives = {published.archive};
  if (!options.windows_from.empty()) {
    published.windows_archive = folder / release::ArchiveFile("windows", "amd64");
    if (auto ok = writeZip(published.windows_archive, options.windows_from, kWindowsPrograms);
        !ok) {
      return Fail(ok.error());
    }
    archives.push_back(published.windows_archive);
  }
  if (!options.deb.empty()) {
    auto deb = packageFile(options, *version);
    if (!deb) return Fail(deb.error());
    if (!deb->empty()) {
      published.deb = folder / deb->filename();
      if (auto ok = copyInto(*deb, published.deb); !ok) return Fail(ok.error());
      archives.push_back(published.deb);
    }
  }
  std::string checksums;
  for (const fs::path& archive : archives) {
    auto digest = sha256Hex(archive);
    if (!digest) return Fail(digest.error());
    checksums += *digest + "  " + archive.filename().string() + "\n";
  }
  constexpr auto kReadable = static_cast<fs::perms>(0644);
  if (auto ok = WriteFileAtomic(folder / "checksums.txt", checksums, kReadable); !ok) {
    return Fail(ok.error());
  }
  if (options.signer != nullptr) {
    auto line = options.signer->SignatureLine(checksums);
    if (!line) return Fail(line.error());
    published.signature = folder / release::kSignatureFile;
    if (auto ok = WriteFileAtomic(published.signature, *line, kReadable); !ok) {
      return Fail(ok.error());
    }
  } else {
    // A signature left from an earlier publish would not match this list.
    std::error_code ignored;
    fs::remove(folder / release::kSignatureFile, ignored);
  }
  if (auto ok = WriteFileAtomic(options.releases / "latest.txt", *version + "\n", kReadable); !ok) {
    return Fail(ok.error());
  }
  return published;
}

}  // namespace vonra::devstack
