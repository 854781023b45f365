// The parsed options of each command, as its handler receives them. The
// tree fills them in from the command line; defaults are set where the tree
// is built (root.cpp, login's from the environment: environment.h).
#pragma once

#include <string>
#include <vector>

namespace vonra::cli {

struct LoginOptions {
  std::string url;    // control-plane origin; VONRA_CONTROL_URL or the build's default
  std::string relay;  // relay host:port; VONRA_RELAY_URL or the build's default
  std::string org;    // organization ID; VONRA_ORG_ID or empty
  std::string name;   // device name; empty means the host name
  std::string token;  // enrollment token; empty means VONRA_AUTH_TOKEN (EnrollOptionsFromEnv)
};

struct UpOptions {
  std::string log_file;  // empty: log to the console
};

struct SshOptions {
  std::string user;                         // -l/--user, empty for the ssh default
  std::string device;                       // name, slug or ID: the first argument
  std::vector<std::string> remote_command;  // every later argument, as typed
};

struct InstallOptions {
  bool autostart_only = false;
};

struct UninstallOptions {
  bool autostart_only = false;
  bool yes = false;
  bool purge = false;
  std::string program_dir;  // set when the uninstall copy hands over
};

struct UpdateOptions {
  bool check = false;
  bool rollback = false;
};

struct DoctorOptions {
  bool json = false;  // the report as JSON, for scripts
};

struct StatusOptions {
  bool json = false;
};

}  // namespace vonra::cli
