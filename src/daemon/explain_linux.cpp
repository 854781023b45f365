// Linux: standard error, and a desktop notification over the session bus
// (sd-bus).
#include <systemd/sd-bus.h>

#include "base/console.h"
#include "daemon/explain.h"

namespace vonra::daemon {
namespace {

// How long a notification server may take to answer.
constexpr std::uint64_t kNotifyTimeoutUs = 5'000'000;

// Hands `body` to the desktop's notification server
// (org.freedesktop.Notifications) when the session bus has one; quietly
// nothing otherwise.
void notifyDesktop(const std::string& body) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;
  sd_bus_set_method_call_timeout(bus, kNotifyTimeoutUs);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire
  // timeout (-1: the server's own).
  sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                     kExplanationCaption, 0u, "", kExplanationCaption, body.c_str(), 0, 0, -1);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
}

}  // namespace

void explainNoWindow() {
  const std::string text = explanation();
  Errln(text);
  notifyDesktop(text);
}

}  // namespace vonra::daemon
