#include "cli/explorer.h"

#include "base/text.h"

namespace vonra::cli {

bool startedByDoubleClick(std::size_t arg_count, bool own_console,
                          const std::function<std::string()>& parent_image) {
  if (arg_count != 0 || !own_console) return false;
  const std::string image = parent_image();
  // The snapshot names the image file; a full path is compared by its last
  // element, and Windows file names ignore case.
  const std::size_t slash = image.find_last_of("\\/");
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(image)
                                    : std::string_view(image).substr(slash + 1);
  return EqualFoldASCII(name, "explorer.exe");
}

}  // namespace vonra::cli
