#include "doctor/doctor.h"

#include <fmt/format.h>

#include <chrono>

#include "base/build_settings.h"
#include "doctor/checks.h"

namespace vonra::doctor {
namespace {

CheckResult skipped(std::string name, std::string why) {
  return result(std::move(name), Status::kSkipped, std::move(why));
}

// The JSON form of one check, and of the whole report.
struct CheckRecord {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::int64_t DurationMs = 0;
  std::string Remedy;

  static constexpr auto JsonFields() {
    return json::Record<CheckRecord>("doctor.Check", json::Field("name", &CheckRecord::Name),
                                     json::Field("status", &CheckRecord::Status),
                                     json::Field("detail", &CheckRecord::Detail),
                                     json::Field("durationMs", &CheckRecord::DurationMs),
                                     json::Field("remedy", &CheckRecord::Remedy, json::kOmitEmpty));
  }
};

struct ReportRecord {
  bool OK = false;
  std::string Version;
  std::vector<CheckRecord> Checks;

  static constexpr auto JsonFields() {
    return json::Record<ReportRecord>("doctor.Report", json::Field("ok", &ReportRecord::OK),
                                      json::Field("version", &ReportRecord::Version),
                                      json::Field("checks", &ReportRecord::Checks));
  }
};

std::string_view mark(Status status, bool unicode) {
  switch (status) {
    case Status::kOK:
      return unicode ? "\u2713" : "[ok]  ";
    case Status::kFail:
      return unicode ? "\u2717" : "[FAIL]";
    case Status::kWarn:
      return unicode ? "!" : "[warn]";
    case Status::kSkipped:
      break;
  }
  return unicode ? "-" : "[skip]";
}

}  // namespace

std::string_view StatusWord(Status status) {
  switch (status) {
    case Status::kOK:
      return "ok";
    case Status::kFail:
      return "fail";
    case Status::kWarn:
      return "warn";
    case Status::kSkipped:
      break;
  }
  return "skipped";
}

CheckResult result(std::string name, Status status, std::string detail, std::string remedy) {
  return CheckResult{.name = std::move(name),
                     .status = status,
                     .detail = std::move(detail),
                     .duration = {},
                     .remedy = std::move(remedy)};
}

CheckResult timed(const std::function<CheckResult()>& check) {
  const auto start = std::chrono::steady_clock::now();
  CheckResult out = check();
  out.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return out;
}

std::vector<CheckResult> Run(const Options& options) {
  std::vector<CheckResult> out;
  const auto add = [&](CheckResult r) -> const CheckResult& {
    out.push_back(std::move(r));
    return out.back();
  };

  // The enrollment, on which every link to the outside depends.
  std::optional<config::Config> cfg;
  add(timed([&] { return checkConfiguration(cfg); }));
  std::optional<keystore::TLSIdentity> identity;
  std::string no_relay;  // why the relay is not tried
  if (cfg) {
    add(timed([&] { return checkCredentials(*cfg, options.keystore, identity); }));
  } else {
    add(skipped("credentials", "needs the configuration"));
  }
  if (identity) {
    const CheckResult& cert = add(timed([&] {
      auto validity = certificateValidity(identity->chain_der.front());
      if (!validity) return result("certificate", Status::kFail, validity.error().Message());
      return judgeCertificate(*validity, std::time(nullptr));
    }));
    if (cert.status == Status::kFail) no_relay = "needs a valid certificate";
  } else {
    add(skipped("certificate", "needs the credentials"));
    no_relay = cfg ? "needs the credentials" : "needs the configuration";
  }

  // The control plane: reachable, its clock, this version.
  if (cfg) {
    std::optional<ControlPlaneAnswer> answer;
    add(timed([&] { return checkControlPlane(*cfg, answer); }));
    if (!answer) {
      add(skipped("clock", "needs the control plane"));
      add(skipped("version", "needs the control plane"));
    } else {
      if (answer->date) {
        add(judgeClock(static_cast<std::int64_t>(answer->local_mid - *answer->date)));
      } else {
        add(skipped("clock", "not checked: the control plane's answer carries no date"));
      }
      add(judgeVersion(build::kVersion, *answer));
    }
  } else {
    for (const char* name : {"control plane", "clock", "version"})
      add(skipped(name, "needs the configuration"));
  }

  // The relay, over each transport by itself.
  if (cfg) {
    add(timed([&] { return checkProxy(*cfg, options); }));
  } else {
    add(skipped("proxy", "needs the configuration"));
  }
  if (no_relay.empty()) {
    CheckResult quic = timed([&] { return checkQUIC(*cfg, *identity, options); });
    CheckResult wss = timed([&] { return checkWSS(*cfg, *identity, options); });
    settleRelay(quic, wss, cfg->RelayURL);
    add(std::move(quic));
    add(std::move(wss));
  } else {
    add(skipped("relay (QUIC)", no_relay));
    add(skipped("relay (WSS)", no_relay));
  }

  // This machine's side.
  for (CheckResult& r : checkServices(options.scan))
    add(std::move(r));
  add(timed([&] { return checkSSH(options.ssh_address); }));
  for (CheckResult& r : checkBackgroundAgent())
    add(std::move(r));
  return out;
}

bool Passed(const std::vector<CheckResult>& results) {
  for (const CheckResult& r : results) {
    if (r.status == Status::kFail) return false;
  }
  return true;
}

std::string FormatText(const std::vector<CheckResult>& results, bool unicode) {
  std::string out;
  const std::string_view dash = unicode ? "\u2014" : "-";
  const std::string_view arrow = unicode ? "\u2192" : "->";
  int failed = 0;
  int warned = 0;
  for (const CheckResult& r : results) {
    failed += r.status == Status::kFail;
    warned += r.status == Status::kWarn;
    out += fmt::format("{} {} {} {}", mark(r.status, unicode), r.name, dash, r.detail);
    if (r.status != Status::kSkipped) out += fmt::format(" ({} ms)", r.duration.count());
    out += '\n';
    if (!r.remedy.empty() && (r.status == Status::kFail || r.status == Status::kWarn)) {
      out += fmt::format("    {} {}\n", arrow, r.remedy);
    }
  }
  if (failed > 0) {
    out += fmt::format("\n{} check{} failed, {} warning{}.\n", failed, failed == 1 ? "" : "s",
                       warned, warned == 1 ? "" : "s");
  } else {
    out +=
        fmt::format("\nEverything needed works ({} warning{}).\n", warned, warned == 1 ? "" : "s");
  }
  return out;
}

std::string FormatJSON(const std::vector<CheckResult>& results) {
  ReportRecord report{.OK = Passed(results), .Version = build::kVersion, .Checks = {}};
  for (const CheckResult& r : results) {
    report.Checks.push_back({.Name = r.name,
                             .Status = std::string(StatusWord(r.status)),
                             .Detail = r.detail,
                             .DurationMs = r.duration.count(),
                             .Remedy = r.remedy});
  }
  auto text = json::MarshalIndent(report);
  return (text ? *text : std::string("{}")) + "\n";
}

}  // namespace vonra::doctor
