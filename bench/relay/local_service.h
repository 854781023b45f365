// The local AI service the benchmark puts behind the agent: plain HTTP/1.1 on
// 127.0.0.1 (the port the agent proxies "ollama" to), a thread per connection,
// keep-alive, every answer from memory, so that it is never what limits the
// figures.
//
//   GET /bytes/<n>  200, <n> bytes of application/octet-stream (Content-Length)
//   GET /tiny       200, "ok\n" as text/plain
//   GET /stream/<n> 200, <n> NDJSON lines, chunked, each written on its own
//   GET /hold       held until Release(), then 200 "released\n"
//   anything else   404
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace vonra::bench {

class LocalService {
 public:
  // Listens on 127.0.0.1:`port`; fails when the port is taken.
  [[nodiscard]] static Result<std::unique_ptr<LocalService>> Start(std::uint16_t port);
  ~LocalService();  // stops, releasing every held answer
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // /hold requests waiting now, and the most that ever waited at once since
  // the last Hold().
  int Held() const;
  int PeakHeld() const;
  // Answers every held request, and every /hold request from now on at once.
  void Release();
  // From now on /hold requests wait again; the peak starts over.
  void Hold();

  struct Impl;

 private:
  explicit LocalService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vonra::bench
