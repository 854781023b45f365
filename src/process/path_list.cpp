#include "process/path_list.h"

namespace vonra::process::detail {

std::vector<std::string> SplitList(std::string_view list, char separator) {
  std::vector<std::string> elements;
  for (std::size_t start = 0;;) {
    const std::size_t end = list.find(separator, start);
    elements.emplace_back(list.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return elements;
    start = end + 1;
  }
}

}  // namespace vonra::process::detail
