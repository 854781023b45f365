// The words the control plane knows this build's platform by: the operating
// system and the processor architecture, as Go names them.
#pragma once

namespace vonra::platform {

#if defined(_WIN32)
inline constexpr const char* kOS = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kOS = "darwin";
#else
inline constexpr const char* kOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kArch = "386";
#elif defined(__arm__)
inline constexpr const char* kArch = "arm";
#else
#error "unknown processor architecture: name it as Go does"
#endif

}  // namespace vonra::platform
