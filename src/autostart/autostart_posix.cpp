/*
 * Picks a function-local static SystemdUnit, constructed on first use.
 */
#include "autostart/backend.h"
#include "autostart/systemd_unit.h"

namespace vonra::autostart {

Backend& platformBackend() {
  static SystemdUnit unit;
  return unit;
}

}  // namespace vonra::autostart
