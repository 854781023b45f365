#include "cli/suggest.h"

#include <algorithm>
#include <cctype>

namespace vonra::cli {
namespace {

// Further from each other than this, two words are not worth suggesting.
constexpr std::size_t kMaxEdits = 2;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Levenshtein distance: insertions, deletions and substitutions.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> suggestCommands(const Command& parent, std::string_view typed) {
  std::string want = lower(typed);
  std::vector<std::string> names;
  for (const auto& child : parent.Children()) {
    if (child->hidden) continue;
    std::string name = child->Name();
    std::string candidate = lower(name);
    if (editDistance(want, candidate) <= kMaxEdits || candidate.starts_with(want)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string suggestionText(const Command& parent, std::string_view typed) {
  std::vector<std::string> names = suggestCommands(parent, typed);
  if (names.empty()) return "";
  std::string text = "\n\nDid you mean this?\n";
  for (const std::string& name : names)
    text += "\t" + name + "\n";
  return text;
}

}  // namespace vonra::cli
