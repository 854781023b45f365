/*
 * Picks a function-local static TaskScheduler, constructed on first use.
 */
#include "autostart/backend.h"
#include "autostart/task_scheduler.h"

namespace vonra::autostart {

Backend& platformBackend() {
  static TaskScheduler scheduler;
  return scheduler;
}

}  // namespace vonra::autostart
