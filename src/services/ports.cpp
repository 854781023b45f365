#include "services/ports.h"

namespace vonra::services {

const std::map<std::string, int, std::less<>> ServicePorts = {
    {"ollama", 11434}, {"lmstudio", 1234},   {"comfyui", 8188},
    {"jupyter", 8888}, {"open-webui", 3000}, {"workspace", 7000},
};

std::optional<int> PortOf(std::string_view name) {
  auto it = ServicePorts.find(name);
  if (it == ServicePorts.end()) return std::nullopt;
  return it->second;
}

}  // namespace vonra::services
