// Remote users' requests through the real relay: the devstack and `vonra up`
// of AgentE2E, the agent online over QUIC or over the WebSocket (the relay's
// QUIC endpoint silenced), and helpers for the far side — an HTTP client at
// the relay's front door, and the relay's batch control.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "e2e/agent_fixture.h"
#include "support/poll.h"

namespace vonra::e2e {

// The transport the agent is online on.
enum class Via { kQUIC, kWSS };

inline std::string ViaName(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::kQUIC ? "QUIC" : "WSS";
}

// What the far side got from the front door.
struct FrontAnswer {
  int status = 0;
  std::optional<std::string> content_type;  // nullopt: no Content-Type field
  std::string body;
};

class RelayE2E : public AgentE2E {
 protected:
  // Starts `vonra up` and waits until the relay has it registered on `via`.
  // The agent's log is in agent_->Errors().
  void GoOnline(Via via = Via::kQUIC) {
    if (via == Via::kWSS) Admin("POST", "/admin/quic-silent?on=1");
    agent_ = StartAgent();
    ASSERT_TRUE(agent_->WaitForOutput(OnlineLine(), 1, 30s))
        << agent_->Output() << agent_->Errors();
    ASSERT_TRUE(support::Eventually([&] {
      return Field(RelaySession(), {"transport"}) == (via == Via::kQUIC ? "quic" : "wss");
    })) << RelaySession();
  }

  // The front-door address of `target` ("/api/tags") on this device's
  // `service`.
  std::string FrontURL(std::string_view service, std::string_view target) const {
    return front_url_ + "/d/" + device_id_ + "/" + std::string(service) + std::string(target);
  }

  // One request through the front door, the answer read whole.
  FrontAnswer Front(const std::string& method, const std::string& url, std::string body = {},
                    http::Headers headers = {}) {
    FrontAnswer answer;
    auto req = http::NewRequest(method, url, std::move(body));
    EXPECT_TRUE(req) << req.error().Message();
    if (!req) return answer;
    req->headers = std::move(headers);
    auto resp = http::Client({.timeout = 60s}).Do(*req);
    EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
    if (!resp) return answer;
    answer.status = resp->status;
    for (const http::Header& h : resp->headers) {
      if (h.name == "Content-Type") answer.content_type = h.value;
    }
    answer.body = std::move(resp->body);
    return answer;
  }

  // A batch command through the relay's controls: the HTTP status and the
  // agent's reply frame as it came (or the relay's refusal).
  std::pair<int, std::string> Batch(const std::string& payload) {
    auto resp = AdminRequest("POST", "/admin/batch?device=" + device_id_, payload);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {0, {}};
    return {resp->status, resp->body};
  }

  std::unique_ptr<support::BackgroundProgram> agent_;
};

}  // namespace vonra::e2e
