#include "doctor/doctor.h"

#include "base/console.h"
#include "cli/environment.h"
#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunDoctor(const DoctorOptions& options) {
  auto doctor_options = DoctorOptionsFromEnv();
  if (!doctor_options) return Fail(doctor_options.error());
  const auto results = doctor::Run(*doctor_options);
  if (options.json) {
    Outf("{}", doctor::FormatJSON(results));
  } else {
    Outf("{}", doctor::FormatText(results, OutShowsUnicode()));
  }
  // The report says what failed; the shell adds nothing to it.
  if (!doctor::Passed(results)) return Fail(Error(kAlreadyShown));
  return Ok();
}

}  // namespace vonra::cli
